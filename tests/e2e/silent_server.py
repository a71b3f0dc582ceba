"""A loopback server that accepts connections and never answers them: the peer that
hangs a request for as long as the request lets it."""

import socket
import threading


class SilentServer:
    """Accepts connections and never answers them. `accepted` holds them; `count` is
    released once per connection, for tests that wait for a number of them."""

    def __init__(self, backlog=256):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.accepted = []
        self.count = threading.Semaphore(0)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(connection)
            self.count.release()

    def close(self):
        self.listener.close()
        for connection in self.accepted:
            connection.close()
