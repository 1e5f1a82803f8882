// What the Scrivanta Plus page's parts share: the small tag beside a title and the year the
// transactions start from.
import type { ReactNode } from "react";

export const Tag = ({ children, tone }: { children: ReactNode; tone?: string }) => <span className={`account-tag${tone ? ` tone-${tone}` : ""}`}>{children}</span>;

export const utcYear = () => new Date().getUTCFullYear();
