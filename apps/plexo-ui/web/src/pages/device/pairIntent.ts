// A request, carried from the add-device page to the connections page, to open a Bluetooth
// pairing window. One flag for the whole document; the connections page takes it once.
let intent = false;

export function goPair(navigate: (to: string) => void): void {
  intent = true;
  navigate("/connections");
}

export function consumePairIntent(): boolean {
  const was = intent;
  intent = false;
  return was;
}
