// Pages come from the module their route row names: pages sharing a module get that module's
// export of their own name, and a page whose module is not in this build shows its slot.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { ROUTES, moduleOf, pageLoader, registerModule } from "../../src/frame/pages";
import type { PageProps } from "../../src/frame/page_props";
import { TallyglassTestPage, TimerTestPage } from "../../src/pages/device/DrumTestPage";
import ConnectedDevicePage from "../../src/pages/drafting/ConnectedDevicePage";
import ConnectedDeviceDraftsPage from "../../src/pages/drafting/ConnectedDeviceDraftsPage";
import ConnectedDeviceFirmwarePage from "../../src/pages/drafting/software/ConnectedDeviceFirmwarePage";
import ImportReviewHarness from "../../src/pages/developer/ImportReviewHarness";
import KeymapPage from "../../src/pages/keymap/KeymapPage";

const props: PageProps = { params: {}, search: {} };
const slotName = async (page: string) => {
  const { default: Page } = await pageLoader(page)();
  return /^<section class="page-slot" data-page="([^"]+)">/.exec(renderToStaticMarkup(<Page {...props} />))?.[1] ?? null;
};

describe("page modules of the route table", () => {
  it.each([
    ["TimerTestPage", "DrumTestPage", TimerTestPage],
    ["TallyglassTestPage", "DrumTestPage", TallyglassTestPage],
    ["ConnectedDeviceFirmwarePage", "ConnectedDevicePage", ConnectedDeviceFirmwarePage],
    ["ConnectedDeviceDraftsPage", "ConnectedDevicePage", ConnectedDeviceDraftsPage],
    ["ConnectedDevicePage", "ConnectedDevicePage", ConnectedDevicePage],
    ["KeymapPage", "KeymapPage", KeymapPage],
    ["ImportReviewHarness", "ImportReviewHarness", ImportReviewHarness],
  ])("%s comes from module %s", async (page, module, component) => {
    expect(moduleOf(page)).toBe(module);
    expect((await pageLoader(page)()).default).toBe(component);
  });

  it.each([
    // Named by the table, its module not in this build.
    ["UnbuiltTestPage"],
  ])("%s shows its slot", async (page) => {
    // A row of its own, so the case does not hang on which pages this build has.
    ROUTES.push({ path: "/test/unbuilt", page: "UnbuiltTestPage", shell: true });
    try {
      expect(await slotName(page)).toBe(page);
    } finally {
      ROUTES.pop();
    }
  });

  it("never gives a module's default export to another page of that module", async () => {
    registerModule("SharedTestModule", async () => ({ default: () => <p>first</p> }));
    ROUTES.push({ path: "/test/shared-second", page: "SecondOfShared", module: "SharedTestModule", shell: true });
    try {
      expect(await slotName("SecondOfShared")).toBe("SecondOfShared");
    } finally {
      ROUTES.pop();
    }
  });
});
