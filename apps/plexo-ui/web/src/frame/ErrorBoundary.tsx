// The last line of defence of the screen: a rendering error shows a way out instead of nothing.
import { Component, type ErrorInfo, type ReactNode } from "react";

export const BOUNDARY_MECHANISM = "errorboundary";

interface Props {
  onError?: (error: unknown, info: ErrorInfo) => void;
  children: ReactNode;
}

export class ErrorBoundary extends Component<Props, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Plexo UI crashed:", error, info.componentStack);
    this.props.onError?.(error, info);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <section className="crash-screen" role="alert">
        <h1>Something went wrong</h1>
        <p>Plexo couldn’t finish rendering this screen. Reload to retry. If the error persists, restart Plexo.</p>
        <button type="button" onClick={() => window.location.reload()}>
          Reload Plexo
        </button>
      </section>
    );
  }
}
