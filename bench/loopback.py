"""Helpers shared by the loopback benchmarks."""
import socket
import subprocess


def free_port():
    """A loopback port nothing listens on right now."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stop(proc, grace=30):
    """Ends a process started here: SIGTERM, then SIGKILL after the grace period."""
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def read_head(sock):
    """The head of one response read from sock, or None when the connection ends before it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data
