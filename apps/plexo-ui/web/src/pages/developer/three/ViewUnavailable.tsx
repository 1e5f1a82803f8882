// Stands in a 3D view's place when the web view gives no 3D context.
export function ViewUnavailable() {
  return (
    <p role="note" className="subtle" data-testid="view-unavailable">
      WebGL is not available here; the 3D view is not drawn.
    </p>
  );
}
