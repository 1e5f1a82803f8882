// What chromium's accessibility tree holds for one element: its role, its name and the properties
// a screen reader hears (a spin button's range and value among them), as the engine computed them.
import type { Locator } from "playwright-core";

export interface AccessibleNode {
  role: string;
  name: string;
  properties: Record<string, unknown>;
}

export async function accessibleNode(locator: Locator): Promise<AccessibleNode> {
  const page = locator.page();
  const cdp = await page.context().newCDPSession(page);
  try {
    const mark = `ax-${Math.random().toString(36).slice(2)}`;
    await locator.evaluate((el, m) => el.setAttribute("data-ax-probe", m), mark);
    const found = (await cdp.send("Runtime.evaluate", { expression: `document.querySelector('[data-ax-probe="${mark}"]')` })) as { result: { objectId?: string } };
    await locator.evaluate((el) => el.removeAttribute("data-ax-probe"));
    const tree = (await cdp.send("Accessibility.getPartialAXTree", { objectId: found.result.objectId, fetchRelatives: false })) as {
      nodes: { role?: { value?: string }; name?: { value?: string }; value?: { value?: unknown }; properties?: { name: string; value: { value?: unknown } }[] }[];
    };
    const node = tree.nodes[0];
    const properties: Record<string, unknown> = {};
    for (const p of node.properties ?? []) properties[p.name] = p.value.value;
    if (node.value) properties.value = node.value.value;
    return { role: node.role?.value ?? "", name: node.name?.value ?? "", properties };
  } finally {
    await cdp.detach();
  }
}
