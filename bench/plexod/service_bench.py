"""What the service benchmarks share: a scrivanta-plexod started in a private home, the owner's
framed calls on its Unix socket, and a plugin token issued from there.

  with BenchService(binary, instance="bench") as service:    # started, its discovery file read
      token = service.issue_plugin_token("Client load")
      answer = service.call('{"jsonrpc":"2.0","id":1,"method":"system.version"}')
      ... service.pid, service.uds, service.ws_port, service.ws_url, service.logs ...
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

PRODUCT = "scrivantaplexo"
# The service as the project's build tree holds it: the benches' default binary.
BUILT_SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "apps", "plexod",
                             "scrivanta-plexod")
HANDSHAKE = ('{"jsonrpc":"2.0","id":1,"method":"system.handshake",'
             '"params":{"client_version":"1.0.1","client_kind":"plexoctl"}}')


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_head(s):
    """An HTTP head or a frame head, up to its empty line."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            return None
        head += chunk
    return head


def frame(body):
    return f"Content-Length: {len(body)}\r\n\r\n".encode() + body


def uds_call(path, *bodies, timeout=60):
    """Sends each body on one new connection in turn; the answer to the last."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(path)
        answer = None
        for body in bodies:
            s.sendall(frame(body.encode()))
            head = recv_head(s)
            if head is None:
                return None
            data = recv_exactly(s, int(head.split(b":")[1].split(b"\r")[0]))
            answer = None if data is None else json.loads(data)
        return answer


class BenchService:
    """A scrivanta-plexod in a home of its own under a new temporary folder (its XDG folders
    there too), started on entry and stopped, with the folder removed, on exit. `cap_mib` limits
    its address space (prlimit --as), so that a build without bounds cannot take the machine's
    memory; `stderr` names a file for its standard error (none: discarded); `env` holds further
    variables of its environment."""

    def __init__(self, binary, instance="bench", prefix="plexod-bench-", cap_mib=0, stderr=None, env=None):
        self.binary, self.instance, self.prefix, self.cap_mib, self.stderr = binary, instance, prefix, cap_mib, stderr
        self.extra_env = dict(env or {})
        self.process = None
        self.discovery = None

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix=self.prefix)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home, mode=0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "SCRIVANTA_PLEXO_INSTANCE": self.instance, "TMPDIR": self.root}
        for name in ("config", "data", "cache", "state", "runtime"):
            folder = os.path.join(self.root, "xdg", name)
            os.makedirs(folder, mode=0o700)
            env["XDG_RUNTIME_DIR" if name == "runtime" else f"XDG_{name.upper()}_HOME"] = folder
        env.update(self.extra_env)
        self.logs = os.path.join(self.root, "xdg", "cache", PRODUCT, "logs")
        command = [self.binary]
        if self.cap_mib:
            command = ["/usr/bin/prlimit", f"--as={self.cap_mib << 20}", "--"] + command
        err = open(self.stderr, "w") if self.stderr else subprocess.DEVNULL
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=err)
        if self.stderr:
            err.close()
        for _ in range(600):
            found = [os.path.join(d, f) for d, _, fs in os.walk(self.root) for f in fs
                     if f.startswith("ipc-discovery") and f.endswith(".json")]
            if found:
                try:
                    with open(found[0]) as f:
                        self.discovery = json.load(f)
                    break
                except ValueError:
                    pass
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        return self

    def __exit__(self, *_):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    @property
    def started(self):
        return self.discovery is not None

    @property
    def pid(self):
        return self.process.pid

    @property
    def uds(self):
        return self.discovery["uds_path"]

    @property
    def ws_url(self):
        return self.discovery["ws_url"]

    @property
    def ws_port(self):
        return int(self.ws_url.rstrip("/").rsplit(":", 1)[1])

    def running(self):
        return self.process.poll() is None

    def call(self, *bodies, timeout=60):
        """The owner's calls on one new connection to the Unix socket: the answer to the last."""
        return uds_call(self.uds, *bodies, timeout=timeout)

    def issue_plugin_token(self, label):
        issued = self.call(HANDSHAKE, json.dumps({"jsonrpc": "2.0", "id": 2, "method": "system.clientTokens.issue",
                                                  "params": ["plugin", label]}))
        return issued["result"]["token"]

    def stop(self, wait=20):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(wait)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
