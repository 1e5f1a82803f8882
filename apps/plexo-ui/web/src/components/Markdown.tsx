// Release-note Markdown as React elements. Notes come from a server, so nothing in them becomes
// markup: raw HTML stays visible text, and a link is a button that hands a web address to the
// shell's opener instead of navigating the document.
import type { ReactNode } from "react";

export type Block = { kind: "heading"; level: number; text: string } | { kind: "paragraph"; text: string } | { kind: "list"; ordered: boolean; items: string[] } | { kind: "code"; text: string };

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "strong"; children: Inline[] }
  | { kind: "em"; children: Inline[] }
  | { kind: "code"; text: string }
  | { kind: "link"; href: string | null; children: Inline[] };

const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;
const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
const FENCE = /^\s*```/;

export function parseBlocks(markdown: string): Block[] {
  const lines = markdown.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  let list: { ordered: boolean; items: string[] } | null = null;
  const flush = () => {
    if (paragraph.length) blocks.push({ kind: "paragraph", text: paragraph.join(" ") });
    paragraph = [];
    if (list) blocks.push({ kind: "list", ...list });
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (FENCE.test(line)) {
      flush();
      const code: string[] = [];
      for (i++; i < lines.length && !FENCE.test(lines[i]); i++) code.push(lines[i]);
      blocks.push({ kind: "code", text: code.join("\n") });
      continue;
    }
    if (line.trim() === "") {
      flush();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      blocks.push({ kind: "heading", level: heading[1].length, text: heading[2] });
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    if (bullet || numbered) {
      const ordered = numbered !== null;
      if (paragraph.length || (list && list.ordered !== ordered)) flush();
      list ??= { ordered, items: [] };
      list.items.push((bullet ?? numbered)![1]);
      continue;
    }
    if (list && /^\s+\S/.test(line)) {
      list.items[list.items.length - 1] += ` ${line.trim()}`;
      continue;
    }
    if (list) flush();
    paragraph.push(line.trim());
  }
  flush();
  return blocks;
}

// Only web addresses open; anything else (javascript:, file:, relative paths) stays text.
export function safeHref(href: string): string | null {
  const trimmed = href.trim();
  // Control characters are exactly what this test looks for.
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f\s]/.test(trimmed)) return null;
  try {
    const url = new URL(trimmed);
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : null;
  } catch {
    return null;
  }
}

export function parseInline(text: string, depth = 0): Inline[] {
  const out: Inline[] = [];
  let plain = "";
  const push = (node: Inline) => {
    if (plain) out.push({ kind: "text", text: plain });
    plain = "";
    out.push(node);
  };
  let i = 0;
  while (i < text.length) {
    const rest = text.slice(i);
    if (rest.startsWith("\\") && i + 1 < text.length && /[\\`*_[\]()#+\-.!<>]/.test(text[i + 1])) {
      plain += text[i + 1];
      i += 2;
      continue;
    }
    if (rest.startsWith("`")) {
      const end = text.indexOf("`", i + 1);
      if (end > i) {
        push({ kind: "code", text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    if (depth < 4) {
      const strong = /^(\*\*|__)(.+?)\1/.exec(rest);
      if (strong) {
        push({ kind: "strong", children: parseInline(strong[2], depth + 1) });
        i += strong[0].length;
        continue;
      }
      const em = /^(\*|_)(?!\s)(.+?)\1/.exec(rest);
      if (em) {
        push({ kind: "em", children: parseInline(em[2], depth + 1) });
        i += em[0].length;
        continue;
      }
      const link = /^\[([^\]]*)\]\(((?:[^()\s]|\([^()\s]*\))*)(?:\s+"[^"]*")?\)/.exec(rest);
      if (link) {
        push({ kind: "link", href: safeHref(link[2]), children: parseInline(link[1], depth + 1) });
        i += link[0].length;
        continue;
      }
    }
    plain += text[i];
    i++;
  }
  if (plain) out.push({ kind: "text", text: plain });
  return out;
}

function renderInline(nodes: Inline[], openUrl: ((url: string) => void) | undefined, key = ""): ReactNode[] {
  return nodes.map((node, i) => {
    const k = `${key}${i}`;
    switch (node.kind) {
      case "text":
        return node.text;
      case "code":
        return <code key={k}>{node.text}</code>;
      case "strong":
        return <strong key={k}>{renderInline(node.children, openUrl, `${k}.`)}</strong>;
      case "em":
        return <em key={k}>{renderInline(node.children, openUrl, `${k}.`)}</em>;
      case "link": {
        const label = renderInline(node.children, openUrl, `${k}.`);
        const href = node.href;
        if (!href || !openUrl) return <span key={k}>{label}</span>;
        return (
          <button key={k} type="button" className="link-button" title={href} onClick={() => openUrl(href)}>
            {label}
          </button>
        );
      }
    }
  });
}

export function Markdown({ source, openUrl }: { source: string; openUrl?: (url: string) => void }) {
  const blocks = parseBlocks(source);
  return (
    <div className="markdown">
      {blocks.map((block, i) => {
        switch (block.kind) {
          case "heading": {
            const Tag = `h${Math.min(6, block.level + 2)}` as "h3";
            return <Tag key={i}>{renderInline(parseInline(block.text), openUrl)}</Tag>;
          }
          case "paragraph":
            return <p key={i}>{renderInline(parseInline(block.text), openUrl)}</p>;
          case "code":
            return (
              <pre key={i}>
                <code>{block.text}</code>
              </pre>
            );
          case "list": {
            const items = block.items.map((item, j) => <li key={j}>{renderInline(parseInline(item), openUrl)}</li>);
            return block.ordered ? <ol key={i}>{items}</ol> : <ul key={i}>{items}</ul>;
          }
        }
      })}
    </div>
  );
}
