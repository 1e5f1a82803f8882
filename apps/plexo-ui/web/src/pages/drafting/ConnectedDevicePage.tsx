// The connected drafting device's pages, loaded together the first time one of them is shown.
// The device's own page and its drafts page are not in this build; their routes show a slot.
export { default as ConnectedDeviceFirmwarePage } from "./software/ConnectedDeviceFirmwarePage";
