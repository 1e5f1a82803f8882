// The account pages' alert box: a tone, the text and an optional action at its right.
import type { ReactNode } from "react";

export function Alert({ tone, children, action }: { tone: "info" | "error" | "success" | "warning"; children: ReactNode; action?: ReactNode }) {
  return (
    <div className={`account-alert tone-${tone}`} role={tone === "error" ? "alert" : "status"}>
      <div>{children}</div>
      {action}
    </div>
  );
}
