// Firmware update channels: their labels, their phrase form and the ones a user may choose.
export type ChannelId = "release" | "beta" | "alpha";

export const CHANNELS: readonly { id: ChannelId; label: string; phrase: string }[] = [
  { id: "release", label: "Release", phrase: "the release channel" },
  { id: "beta", label: "Beta", phrase: "the beta channel" },
  { id: "alpha", label: "Alpha", phrase: "the alpha channel" },
];

// The channels the firmware page lets the user pick; alpha is only ever set up by the maker.
export const OFFERED_CHANNELS: readonly { id: ChannelId; label: string; hint: string }[] = [
  { id: "release", label: "Release", hint: "Vetted, stable. The default for everyone." },
  { id: "beta", label: "Beta", hint: "New features arrive first. Generally stable; may include defects." },
];

export const UNKNOWN_CHANNEL = { label: "Unknown", hint: "Plexo couldn’t verify which update channel this device uses." };

// A channel name from the service as one of ours; anything unrecognised counts as release.
export function channelId(value: unknown): ChannelId {
  return value === "beta" || value === "alpha" ? value : "release";
}

export function channelLabel(value: unknown): string {
  const id = channelId(value);
  return CHANNELS.find((c) => c.id === id)!.label;
}

export function channelPhrase(value: unknown): string {
  const id = channelId(value);
  return CHANNELS.find((c) => c.id === id)!.phrase;
}

// The offered choice a device's channel selects: a keyboard on alpha selects neither choice, so
// the page never claims it is on release when it is not.
export function selectedChoice(value: unknown): ChannelId | null {
  const id = channelId(value);
  return id === "alpha" ? null : id;
}
