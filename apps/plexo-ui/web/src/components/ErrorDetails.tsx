// The raw text of a failure (its class, address and transport text) kept out of the sentence a
// page shows: it is for a bug report, so it waits behind a "Details" disclosure.
export function ErrorDetails({ text }: { text: string }) {
  return (
    <details className="error-details">
      <summary>Details</summary>
      <p className="message-box">{text}</p>
    </details>
  );
}
