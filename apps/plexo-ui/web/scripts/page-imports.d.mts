export const LEFT: Set<string>;
export function findings(web?: string, left?: Set<string>): string[];
