#!/usr/bin/python3
"""Drives scrivanta-plexo through WebKitWebDriver: webdriver_plan.py <driver port> <binary> <plan.json> <out.json> [arg...].

Arguments after the output file are given to the application at its launch.

The plan is a JSON list of steps, run in order in one session:
  {"navigate": "<url>"}          load a page in the main window
  {"script": "<body>"}           an asynchronous script; its body calls done(value)
  {"run": [<argv>...]}           a program started beside the session (a second launch), waited for;
                                 its answer is {"status": <exit status>, "out": <standard output>}
  {"run": [<argv>...], "typed": "<text>"}
                                 a program that types the text on the display: the keys reach the
                                 page a while after the program has sent them, so the step then waits
                                 (30 s at most) until the page's focused field holds the text, and
                                 answers an error saying what the field holds if it never does
  {"window": "<text>"}           waits (60 s at most) for a window whose page address holds the text
                                 and makes it the one later steps act on; its answer is the address
  {"screenshot": "<file.png>"}   saves what the current window's page shows; its answer is the file
  {"click": "<css selector>"}    clicks the first element the selector finds with the pointer
  {"role": "<css selector>"}     the role the engine's accessibility tree gives the first element
                                 the selector finds (WebDriver's computed role)
The output is a JSON list with one entry per step: {"value": ...} or {"error": "<text>"}.
"""
import base64
import json
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

port, binary, plan_path, out_path = sys.argv[1:5]
launch_args = sys.argv[5:]
base = f"http://127.0.0.1:{port}"
# The name the application holds on the session bus while it runs (its identifier).
APPLICATION_ID = "com.kestrovia.scrivanta-plexo"


def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=120) as response:
            return json.loads(response.read())
    except urllib.error.HTTPError as error:
        return json.loads(error.read())


def switch_to_window(sid, text, limit=60):
    """Windows the application opens itself (the widget) join the session once their page loads."""
    until = time.monotonic() + limit
    while True:
        for handle in call("GET", f"/session/{sid}/window/handles").get("value") or []:
            call("POST", f"/session/{sid}/window", {"handle": handle})
            url = call("GET", f"/session/{sid}/url").get("value")
            if isinstance(url, str) and text in url:
                return {"value": url}
        if time.monotonic() > until:
            return {"value": {"error": "no such window", "message": f"no window shows {text!r}"}}
        time.sleep(0.05)


def save_screenshot(sid, path):
    answer = call("GET", f"/session/{sid}/screenshot")
    if isinstance(answer.get("value"), str):
        with open(path, "wb") as f:
            f.write(base64.b64decode(answer["value"]))
        return {"value": path}
    return answer


def on_element(sid, selector, method, what, body=None):
    found = call("POST", f"/session/{sid}/element", {"using": "css selector", "value": selector})
    element = found.get("value")
    if not isinstance(element, dict) or "error" in element:
        return found
    return call(method, f"/session/{sid}/element/{next(iter(element.values()))}/{what}", body)


def click(sid, selector):
    return on_element(sid, selector, "POST", "click", {})


def wait_until_typed(sid, text, limit=30):
    """None once the focused field holds `text`; else what it holds, in words."""
    script = ("const [want, limit, done] = arguments; const until = Date.now() + limit; "
              "(function poll() { const f = document.activeElement; "
              "const held = f && typeof f.value === 'string' ? f.value : null; "
              "if (held === want || Date.now() > until) "
              "return done({held, field: f ? f.outerHTML.slice(0, 200) : null}); setTimeout(poll, 50); })();")
    answer = call("POST", f"/session/{sid}/execute/async", {"script": script, "args": [text, limit * 1000]})
    seen = answer.get("value")
    if not isinstance(seen, dict) or "held" not in seen:
        return f"the page did not say what its focused field holds: {json.dumps(answer)[:300]}"
    if seen["held"] == text:
        return None
    return (f"{limit} s after the keys of {text!r} were sent, the focused field holds {seen['held']!r}: "
            f"{seen['field']}")


def wait_for_driver(limit=60):
    """The driver is started just before this script; under load it may not listen yet."""
    until = time.monotonic() + limit
    while True:
        try:
            socket.create_connection(("127.0.0.1", int(port)), timeout=5).close()
            return
        except OSError:
            if time.monotonic() > until:
                raise
            time.sleep(0.05)


def wait_for_earlier_instance(limit=60):
    """A launch while an earlier instance still holds the application's name on the session bus
    hands its arguments over to that one and ends, so the session would find no window of its
    own. The application of an earlier session (a case before this one) may still be ending on a
    loaded machine: its name is waited for to go."""
    try:
        from gi.repository import Gio, GLib
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    except Exception:  # no session bus: no instance to wait for
        return
    until = time.monotonic() + limit
    while True:
        try:
            owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", GLib.Variant("(s)", (APPLICATION_ID,)), GLib.VariantType("(b)"),
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        except GLib.Error:
            return
        if not owned:
            return
        if time.monotonic() > until:
            print(f"an earlier instance still holds {APPLICATION_ID} after {limit} s", file=sys.stderr, flush=True)
            return
        time.sleep(0.05)


wait_for_driver()
wait_for_earlier_instance()
with open(plan_path) as f:
    plan = json.load(f)
results = []
caps = {"capabilities": {"alwaysMatch": {
    "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"] + launch_args},
    "timeouts": {"script": 120000}}}}
session = call("POST", "/session", caps)
if "sessionId" not in session.get("value", {}):
    results = [{"error": "no session: " + json.dumps(session)}] * len(plan)
else:
    sid = session["value"]["sessionId"]
    started = time.monotonic()
    for step in plan:
        if "navigate" in step:
            answer = call("POST", f"/session/{sid}/url", {"url": step["navigate"]})
        elif "script" in step:
            body = "const done = arguments[arguments.length - 1];\n" + step["script"]
            answer = call("POST", f"/session/{sid}/execute/async", {"script": body, "args": []})
        elif "window" in step:
            answer = switch_to_window(sid, step["window"])
        elif "screenshot" in step:
            answer = save_screenshot(sid, step["screenshot"])
        elif "click" in step:
            answer = click(sid, step["click"])
        elif "role" in step:
            answer = on_element(sid, step["role"], "GET", "computedrole")
        else:
            done = subprocess.run(step["run"], capture_output=True, timeout=120)
            answer = {"value": {"status": done.returncode, "out": done.stdout.decode("utf-8", "replace")}}
            missing = wait_until_typed(sid, step["typed"]) if "typed" in step and done.returncode == 0 else None
            if missing:
                answer = {"value": {"error": "keys not taken", "message": missing}}
        value = answer.get("value")
        if isinstance(value, dict) and "error" in value and "message" in value:
            results.append({"error": value["error"] + ": " + value["message"]})
        else:
            results.append({"value": value})
        # Each answer as it comes, with its time, so a plan ended early still shows how far it got.
        print(f"{time.monotonic() - started:.2f}s step {len(results) - 1}: {json.dumps(results[-1])[:300]}",
              file=sys.stderr, flush=True)
    try:
        call("DELETE", f"/session/{sid}")
    except (OSError, ValueError):
        pass  # the application ended the session itself (it relaunched)
with open(out_path, "w") as f:
    json.dump(results, f)
