// The connected drafting device's pages, loaded together the first time one of them is shown.
// The device's own page is not in this build; its route shows a slot.
export { default as ConnectedDeviceFirmwarePage } from "./software/ConnectedDeviceFirmwarePage";
export { ConnectedDeviceDraftsPage } from "./ConnectedDeviceDraftsPage";
