import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The output in dist/ is what the desktop shell embeds and serves from its own scheme.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
  },
});
