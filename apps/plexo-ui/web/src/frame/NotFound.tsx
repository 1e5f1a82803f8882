// The page for an address no route serves. A module of its own, so a lazily loaded page can show
// it without importing the shell's layout (and with it the rail and the frame's whole graph).
import { useRouter } from "./router";

export function NotFound() {
  const { navigate, intent } = useRouter();
  return (
    <section className="not-found">
      <h1>Page not found</h1>
      <p>Plexo has no page at this address.</p>
      <p>The page may have moved. Your devices and settings are where you left them.</p>
      <button type="button" onClick={() => navigate("/overview")} {...intent("/overview")}>
        Go to Devices
      </button>
    </section>
  );
}
