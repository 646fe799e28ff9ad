"""Servers of the benchmarks' own on 127.0.0.1."""
import socket
import threading


class ThreadedServer:
    """A listener on a free port of 127.0.0.1 serving each connection on a thread of its own, by the subclass's
    serve(conn); attributes serve() needs are set before this __init__ runs."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.admit(conn):
                threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def admit(self, conn):  # pylint: disable=unused-argument
        """Whether a connection just accepted is served; one not served is the subclass's to close."""
        return True

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()
