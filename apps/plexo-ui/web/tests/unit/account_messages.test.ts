import { describe, expect, it } from "vitest";
import { ApiError, sessionApiError, WebRedirectError } from "../../src/lib/account/errors";
import { fieldErrors, messageOf, toastError, type ToastRequest } from "../../src/lib/account/messages";

describe("messageOf", () => {
  const web = (body: unknown, status = 400) => new ApiError(status, body);
  it.each<[string, unknown, string, { subject?: string; codes?: Record<string, string> }?]>([
    ["first of _errors", web({ _errors: ["", "Name is taken"], message: "m" }), "Name is taken"],
    ["message before detail", web({ message: "said", detail: "d" }), "said"],
    ["detail", web({ detail: "details here" }), "details here"],
    ["common code", web({ code: "rate_limited" }), "Too many requests. Slow down and try again."],
    ["error member as code", web({ error: "csrf_failed" }), "Your session was reset. Refresh the page and try again."],
    ["subject in text", web({ code: "not_found" }), "We couldn't find that draft.", { subject: "draft" }],
    ["no subject", web({ code: "not_found" }), "We couldn't find that."],
    ["subject table first", web({ code: "gone" }), "That draft has been shredded.", { subject: "draft" }],
    ["other subject uses common", web({ code: "gone" }), "That keymap is no longer available.", { subject: "keymap" }],
    ["caller codes first", web({ code: "gone" }), "Custom.", { subject: "draft", codes: { gone: "Custom." } }],
    ["unknown code gives fallback", web({ code: "zz_unknown" }), "Something went wrong."],
    ["text that is no code shown", web({ error: "Upstream Broke" }), "Upstream Broke"],
    ["unrenderable without subject", web({ code: "unrenderable" }), "That can't be rendered in that format. Try another format, or contact support if it keeps happening."],
    ["unrenderable with subject", web({ code: "unrenderable" }), "This draft can't be rendered in that format. Try another format, or contact support if it keeps happening.", { subject: "draft" }],
    ["empty body gives message", web({}, 500), "API error 500"],
    ["session kind shows its message", sessionApiError(403, { code: "forbidden" }), "HTTP 403"],
    ["web redirect shows nothing", new WebRedirectError("https://x/device/sync", "Connect Drive"), ""],
    ["plain error", new Error("boom"), "boom"],
    ["text", "just text", "just text"],
    ["nothing", undefined, "Something went wrong."],
  ])("%s", (_name, error, expected, options) => {
    expect(messageOf(error, undefined, options ?? {})).toBe(expected);
  });

  it("toastError shows the message for 6 s and nothing for a redirect", () => {
    const shown: ToastRequest[] = [];
    toastError((t) => shown.push(t), new ApiError(429, { code: "rate_limited" }));
    toastError((t) => shown.push(t), new WebRedirectError("https://x", "h"));
    toastError((t) => shown.push(t), new Error("x"), undefined, { closable: true });
    expect(shown).toEqual([
      { title: "Too many requests. Slow down and try again.", status: "error", duration: 6000, closable: false },
      { title: "x", status: "error", duration: 6000, closable: true },
    ]);
  });

  it("fieldErrors flattens nested fields and skips _errors", () => {
    const error = new ApiError(400, { _errors: ["x"], email: ["bad"], address: { city: ["required", 3] }, note: "one" });
    expect(fieldErrors(error)).toEqual({ email: ["bad"], "address.city": ["required"], note: ["one"] });
    expect(fieldErrors(new Error("x"))).toBeUndefined();
    expect(fieldErrors(new ApiError(400, { _errors: ["x"] }))).toBeUndefined();
  });
});
