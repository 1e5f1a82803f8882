export const methodTablePath: string;
export function readMethodTable(text?: string): { name: string; access: string; bound: number | null }[];
