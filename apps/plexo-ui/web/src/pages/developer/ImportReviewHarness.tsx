// The import-review harness route: it exists only in development builds of the front-end.
import type { PageProps } from "../../frame/page_props";

export function ImportReviewHarness(_props: Partial<PageProps>) {
  return (
    <p className="subtle" style={{ fontSize: "small" }} data-testid="import-review-harness">
      The import-review harness is available in dev builds only.
    </p>
  );
}

export default ImportReviewHarness;
