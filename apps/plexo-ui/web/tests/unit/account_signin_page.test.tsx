// @vitest-environment jsdom
// The sign-in page's browser sign-in against a fake frame (the service's sign-in methods and its
// events), the account area shell's choices, the loader and the confirmation dialogs.
import { act, useCallback, useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SignInPage, DENIED_TEXT, EXPIRED_TEXT, NOT_OFFERED_TEXT, PROBE_FAILED_TEXT, startFailedText } from "../../src/pages/account/SignInPage";
import { AccountShell, ActionConfirmation, LoaderView, NO_KEYRING_TEXT, PASSWORD_NOTICE_TEXT, utcDateText } from "../../src/pages/account/AccountParts";
import { useFormState, useLoader } from "../../src/pages/account/account_hooks";
import { webAddress } from "../../src/pages/account/account_links";
import { accountRig, proxyAnswer } from "./account_rig";
import { buttonNamed, click, FakeFrame, held, isOff, mountRoot, offReason, settle, type Mounted } from "./device_fakes";
import { appStack, pageStack } from "./app_stack";

let m: Mounted;
beforeEach(() => {
  m = mountRoot();
  window.location.hash = "#/signin";
});
afterEach(() => m.unmount());

function render(frame: FakeFrame, node: React.ReactNode, signedIn = false) {
  const rig = accountRig(signedIn, () => proxyAnswer(404, {}));
  m.render(appStack(node, pageStack(frame, { account: rig.account })));
  return rig;
}

function signInFrame(methods: () => unknown) {
  const opened: string[] = [];
  const frame = new FakeFrame({ openUrl: (url) => void opened.push(url) });
  frame.handlers["parcelon.auth.status"] = () => ({ signed_in: false, sign_in_again: false, session_kept: "keychain" });
  frame.handlers["parcelon.auth.signIn.methods"] = methods;
  frame.handlers["parcelon.auth.signIn"] = () => ({ authorization_url: "https://api.parcelon.test/api/v1/auth/authorize?state=s1", expires_in: 600 });
  frame.handlers["parcelon.auth.signIn.cancel"] = () => ({ ok: true });
  return { frame, opened };
}

const text = () => m.host.textContent ?? "";

describe("the browser sign-in", () => {
  it("opens the authorization address, waits, and turns each refusing event into its text", async () => {
    for (const [state, message, expected] of [
      ["denied", undefined, DENIED_TEXT],
      ["expired", undefined, EXPIRED_TEXT],
      ["error", "state mismatch", "Couldn’t complete the sign-in: state mismatch"],
      ["error", undefined, "Couldn’t complete the sign-in. Please try again."],
    ] as const) {
      const { frame, opened } = signInFrame(() => ({ browser: true, probe_failed: false }));
      render(frame, <SignInPage params={{}} search={{}} />);
      await settle();
      click(buttonNamed(m.host, "Use a passkey"));
      await settle();
      expect(opened).toEqual(["https://api.parcelon.test/api/v1/auth/authorize?state=s1"]);
      expect(frame.callsOf("parcelon.auth.signIn")).toEqual([{ mode: "browser", redirect: "auto" }]);
      expect(text()).toContain("Waiting for your browser…");
      expect(frame.following("parcelon.auth.subscribe")).toBe(1);
      // An event that is not a refusal leaves the page waiting.
      frame.push("parcelon.auth.subscribe", { state: "signed_out", awaiting_approval: true });
      expect(text()).toContain("Waiting for your browser…");
      frame.push("parcelon.auth.subscribe", message === undefined ? { state } : { state, message });
      expect([state, m.host.querySelector("[role=alert]")?.textContent]).toEqual([state, expected]);
      expect(isOff(buttonNamed(m.host, "Use a passkey"))).toBe(false);
      m.unmount();
      expect(frame.following("parcelon.auth.subscribe")).toBe(0);
      m = mountRoot();
    }
  });

  it.each([
    ["the probe fails", () => ({ browser: false, probe_failed: true }), PROBE_FAILED_TEXT, true],
    ["the site offers no browser sign-in", () => ({ browser: false, probe_failed: false }), NOT_OFFERED_TEXT, false],
    ["the probe call fails", () => Promise.reject(new Error("socket closed")), startFailedText("socket closed"), true],
  ])("when %s nothing opens and the form says why", async (_name, methods, expected, buttonStays) => {
    const { frame, opened } = signInFrame(() => ({ browser: true, probe_failed: false }));
    render(frame, <SignInPage params={{}} search={{}} />);
    await settle();
    frame.handlers["parcelon.auth.signIn.methods"] = methods;
    click(buttonNamed(m.host, "Use a passkey"));
    await settle();
    expect(opened).toEqual([]);
    expect(frame.callsOf("parcelon.auth.signIn")).toEqual([]);
    expect(m.host.querySelector("[role=alert]")?.textContent).toBe(expected);
    expect(text().includes("Use a passkey")).toBe(buttonStays);
  });

  it("shows the start failure with the service's message", async () => {
    const { frame, opened } = signInFrame(() => ({ browser: true, probe_failed: false }));
    frame.handlers["parcelon.auth.signIn"] = () => Promise.reject(new Error("a sign-in is already pending"));
    render(frame, <SignInPage params={{}} search={{}} />);
    await settle();
    click(buttonNamed(m.host, "Use a passkey"));
    await settle();
    expect(opened).toEqual([]);
    expect(m.host.querySelector("[role=alert]")?.textContent).toBe("Couldn’t start the passkey sign-in (a sign-in is already pending). Sign in with your email and password instead.");
  });

  it("cancel drops the subscription, asks the service to cancel with no state and returns the form", async () => {
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    frame.handlers["parcelon.auth.signIn.cancel"] = () => Promise.reject(new Error("nothing pending"));
    render(frame, <SignInPage params={{}} search={{}} />);
    await settle();
    click(buttonNamed(m.host, "Use a passkey"));
    await settle();
    click(buttonNamed(m.host, "Cancel"));
    await settle();
    expect(frame.callsOf("parcelon.auth.signIn.cancel")).toEqual([{}]);
    expect(frame.following("parcelon.auth.subscribe")).toBe(0);
    expect(m.host.querySelector("[role=alert]")).toBeNull();
    expect(offReason(buttonNamed(m.host, "Sign in"))).toBe("Enter your email first.");
  });

  it("a failed methods probe on mount keeps the passkey button; password mode hides it", async () => {
    const { frame } = signInFrame(() => Promise.reject(new Error("down")));
    render(frame, <SignInPage params={{}} search={{}} />);
    await settle();
    expect(text()).toContain("Use a passkey");
    m.unmount();
    m = mountRoot();
    const second = signInFrame(() => ({ browser: true, probe_failed: false }));
    render(second.frame, <SignInPage params={{}} search={{ mode: "password" }} />);
    await settle();
    expect(text()).not.toContain("Use a passkey");
  });

  it.each([
    ["password mode stays on the page", { mode: "password" }, "#/signin"],
    ["the plain page moves to the account", {}, "#/account"],
  ])("signed in already: %s", async (_name, search, hash) => {
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    frame.handlers["parcelon.auth.status"] = () => ({ signed_in: true, sign_in_again: false, session_kept: "keychain" });
    render(frame, <SignInPage params={{}} search={search} />, true);
    await settle();
    expect(window.location.hash).toBe(hash);
  });

  it("shows the after-update notice from the service's status", async () => {
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    frame.handlers["parcelon.auth.status"] = () => ({ signed_in: false, sign_in_again: true, session_kept: "keychain" });
    render(frame, <SignInPage params={{}} search={{}} />);
    await settle();
    expect(text()).toContain("Plexo signed you out after an update so it can keep you signed in more reliably. Please sign in again.");
  });
});

describe("the account area shell", () => {
  const page = (
    <AccountShell active="stats" title="Writing Stats">
      <p>stats body</p>
    </AccountShell>
  );

  it("shows the sign-in page, not the sidebar, to a signed-out user", async () => {
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    render(frame, page, false);
    await settle();
    expect(m.host.querySelector(".account-sidebar")).toBeNull();
    expect(m.host.querySelector("h1")?.textContent).toBe("Sign in to Parcelon");
    expect(text()).not.toContain("stats body");
  });

  it("marks the active entry and shows the no-keyring notice when the session lasts until restart", async () => {
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    frame.handlers["parcelon.auth.status"] = () => ({ signed_in: true, sign_in_again: false, session_kept: "until-restart" });
    render(frame, page, true);
    await settle();
    const current = m.host.querySelector("[aria-current=page]");
    expect(current?.textContent).toBe("Writing Stats");
    expect(Array.from(m.host.querySelectorAll(".account-sidebar button")).map((b) => b.textContent)).toEqual([
      "My Account",
      "Profile",
      "Scrivanta Plus",
      "Writing Stats",
      "Cloud Services",
      "Sign Out",
    ]);
    expect(text()).toContain(NO_KEYRING_TEXT);
    expect(text()).toContain("stats body");
  });

  it("puts the password-sign-in notice in place of the password-only sections", async () => {
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    frame.handlers["parcelon.auth.status"] = () => ({ signed_in: true, sign_in_again: false, session_kept: "keychain" });
    // The mark is the session's: set it through the store the shell reads.
    const rig = accountRig(true, () => proxyAnswer(404, {}));
    const sections = ["account", "profile", "plus", "cloud", "stats"] as const;
    const Switcher = () => {
      const [at, setAt] = useState(0);
      return (
        <>
          <button type="button" onClick={() => setAt((i) => i + 1)}>
            next
          </button>
          <AccountShell active={sections[at]}>
            <p>body of {sections[at]}</p>
          </AccountShell>
        </>
      );
    };
    m.render(appStack(<Switcher />, pageStack(frame, { account: rig.account })));
    await settle();
    rig.session.markPasswordSignInNeeded();
    await settle();
    const shown: string[] = [];
    for (const section of sections) {
      shown.push(`${section}: ${text().includes(PASSWORD_NOTICE_TEXT) ? "notice" : text().includes(`body of ${section}`) ? "body" : "?"}`);
      click(buttonNamed(m.host, "next"));
      await settle();
    }
    expect(shown).toEqual(["account: notice", "profile: notice", "plus: notice", "cloud: notice", "stats: body"]);
  });
});

describe("the loader", () => {
  it("keeps the loaded data when a reload fails, and fails only before the first load", async () => {
    const answers = [held<string>(), held<string>()];
    let calls = 0;
    let reload: () => Promise<void> = async () => undefined;
    const Page = () => {
      const load = useCallback(() => answers[calls++].promise, []);
      const loader = useLoader(load, "Couldn’t load your stats.");
      reload = loader.reload;
      return <LoaderView state={loader.state} onRetry={() => void loader.reload()} render={(d) => <p>data {d}</p>} />;
    };
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    render(frame, <Page />);
    expect(m.host.querySelector("[aria-busy=true]")).not.toBeNull();
    await act(async () => answers[0].resolve("one"));
    expect(text()).toBe("data one");
    const again = reload();
    await act(async () => answers[1].reject(new Error("offline")));
    await act(async () => await again);
    expect(text()).toBe("data one");
  });

  it("shows the failure with Retry when the first load fails", async () => {
    let fail = true;
    const Page = () => {
      const load = useCallback(() => (fail ? Promise.reject(new Error("down")) : Promise.resolve("two")), []);
      const loader = useLoader(load, "Couldn’t load your stats.");
      return <LoaderView state={loader.state} onRetry={() => void loader.reload()} render={(d) => <p>data {d}</p>} />;
    };
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    render(frame, <Page />);
    await settle();
    expect(m.host.querySelector("[role=alert]")?.textContent).toContain("Couldn’t load your stats.");
    fail = false;
    click(buttonNamed(m.host, "Retry"));
    await settle();
    expect(text()).toBe("data two");
  });
});

describe("the action confirmation", () => {
  it("needs the typed text (in any case), runs once at a time and stays open on failure", async () => {
    const run = [held<void>(), held<void>()];
    let runs = 0;
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    render(
      frame,
      <ActionConfirmation
        trigger={(open) => (
          <button type="button" onClick={open}>
            Delete account
          </button>
        )}
        title="Delete your account?"
        description="This cannot be undone."
        confirmLabel="Delete"
        pendingLabel="Deleting…"
        requiresTyping="DELETE"
        onConfirm={() => run[runs++].promise}
      />,
    );
    click(buttonNamed(m.host, "Delete account"));
    const input = m.host.querySelector<HTMLInputElement>(".confirm-typing input")!;
    expect(input.placeholder).toBe("______");
    expect(input.maxLength).toBe(6);
    const confirm = () => m.host.querySelector<HTMLButtonElement>("[data-confirm]")!;
    expect(document.activeElement).toBe(input);
    // Off, with its reason, but in reach.
    expect(offReason(confirm())).toBe("Type DELETE first.");
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "delete");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(isOff(confirm())).toBe(false);
    click(confirm());
    click(confirm());
    expect(runs).toBe(1);
    expect(confirm().textContent).toBe("Deleting…");
    expect([offReason(confirm()), offReason(buttonNamed(m.host, "Cancel"))]).toEqual(["Wait for the request to finish.", "Wait for the request to finish."]);
    await act(async () => run[0].reject(new Error("refused")));
    await settle();
    expect(m.host.querySelector("[role=dialog]")).not.toBeNull();
    click(confirm());
    await act(async () => run[1].resolve());
    await settle();
    expect(runs).toBe(2);
    expect(m.host.querySelector("[role=dialog]")).toBeNull();
  });
});

describe("the form state", () => {
  it("does not call the handler while a field fails, and tracks dirtiness against the defaults", async () => {
    const handled: unknown[] = [];
    let form!: ReturnType<typeof useFormState<{ penName: string }>>;
    const Form = () => {
      form = useFormState({ penName: "Ada" }, (v) => (v.penName.trim() === "" ? { penName: "Required" } : {}));
      return null;
    };
    const { frame } = signInFrame(() => ({ browser: true, probe_failed: false }));
    render(frame, <Form />);
    expect(form.isDirty).toBe(false);
    act(() => form.setValue("penName", " "));
    expect(form.isDirty).toBe(true);
    await act(async () => await form.handleSubmit((v) => void handled.push(v))());
    expect(handled).toEqual([]);
    expect(form.errors.penName).toBe("Required");
    act(() => form.setValue("penName", "Quill"));
    await act(async () => await form.handleSubmit((v) => void handled.push(v))());
    expect(handled).toEqual([{ penName: "Quill" }]);
    act(() => form.reset());
    expect([form.values.penName, form.isDirty]).toEqual(["Ada", false]);
  });
});

describe("addresses and dates", () => {
  it.each([
    ["/account/billing/upgrade", "https://parcelon.com/account/billing/upgrade"],
    ["challenges", "https://parcelon.com/challenges"],
    ["https://evernote.com", "https://evernote.com"],
    ["mailto:help@kestrovia.com", "mailto:help@kestrovia.com"],
  ])("%s opens as %s", (given, address) => expect(webAddress(given)).toBe(address));

  it.each([
    ["2026-03-04T05:06:00Z", "2026-03-04 05:06"],
    ["2026-12-31T23:59:59+01:00", "2026-12-31 22:59"],
    ["soon", "soon"],
  ])("%s before mounting reads %s", (given, shown) => expect(utcDateText(given)).toBe(shown));
});
