// The one-line summary of release notes that follows an update's title in its notices.
type Block = { kind: "paragraph" | "heading"; text: string } | { kind: "list"; items: string[] };

function plain(text: string): string {
  return text.replace(/\*\*(.*?)\*\*/g, "$1").replace(/`([^`]*)`/g, "$1");
}

function blocks(notes: string): Block[] {
  const out: Block[] = [];
  let paragraph: string[] | null = null;
  let list: string[] | null = null;
  let itemOpen = false;
  const endParagraph = () => {
    if (paragraph) out.push({ kind: "paragraph", text: paragraph.join(" ") });
    paragraph = null;
  };
  const endList = () => {
    if (list) out.push({ kind: "list", items: list });
    list = null;
    itemOpen = false;
  };
  for (const raw of notes.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "") {
      endParagraph();
      itemOpen = false;
      continue;
    }
    const heading = /^(#{2,4})\s+(.*)$/.exec(line);
    if (heading) {
      endParagraph();
      endList();
      out.push({ kind: "heading", text: plain(heading[2]) });
      continue;
    }
    const bullet = /^[-*]\s+(.*)$/.exec(line);
    if (bullet) {
      endParagraph();
      list ??= [];
      list.push(plain(bullet[1]));
      itemOpen = true;
      continue;
    }
    if (itemOpen && list) {
      list[list.length - 1] += " " + plain(line);
      continue;
    }
    endList();
    paragraph ??= [];
    paragraph.push(plain(line));
  }
  endParagraph();
  endList();
  return out;
}

export function notesSummary(notes: string | undefined | null, version: string): string {
  if (!notes) return "";
  const all = blocks(notes);
  const firstHeading = all.findIndex((b) => b.kind === "heading");
  const taken = firstHeading > 0 ? all.slice(0, firstHeading) : all;
  let summary = taken
    .map((b) => (b.kind === "list" ? b.items.join(" · ") : b.text).replace(/\s+/g, " ").trim())
    .filter((t) => t !== "")
    .join(" ");
  if (summary.length > 160) summary = summary.slice(0, 159) + "…";
  const title = `Scrivanta Plexo ${version}`;
  if (summary.toLowerCase().startsWith(title.toLowerCase())) summary = summary.slice(title.length).replace(/^[\s—–\-:]+/, "");
  return summary;
}

export function updateTitle(version: string, notes?: string | null): string {
  const summary = notesSummary(notes, version);
  return summary ? `Scrivanta Plexo ${version} — ${summary}` : `Scrivanta Plexo ${version}`;
}
