// The raw text of a failure (its class, address and transport text) kept out of the sentence a
// page shows: it is for a bug report, so it waits behind a "Details" disclosure.
import { describeError, errorSentence } from "../lib/daemon/errors";

export function ErrorDetails({ text }: { text: string }) {
  return (
    <details className="error-details">
      <summary>Details</summary>
      <p className="message-box">{text}</p>
    </details>
  );
}

// A failed call where the page has no sentence of its own for it: the error's message, and its
// raw text behind "Details" when that says more.
export function FailureText({ error }: { error: unknown }) {
  const raw = describeError(error);
  const sentence = errorSentence(error) || raw;
  return (
    <>
      <p>{sentence}</p>
      {raw !== sentence && <ErrorDetails text={raw} />}
    </>
  );
}
