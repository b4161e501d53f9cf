"""An RFC 2217 server for tests: pyserial's PortManager over loop://, where
what is written comes back, CTS follows RTS and DSR follows DTR.

Listens on 127.0.0.1 on a free port, prints the port on a line of its own,
serves one client at a time and ends by itself after two minutes."""
import os
import socket
import sys
import threading
import time

import serial
import serial.rfc2217

LIFETIME_S = 120


def serve(client, port):
    lock = threading.Lock()

    class Connection:
        def write(self, data):
            with lock:
                client.sendall(data)

    manager = serial.rfc2217.PortManager(port, Connection())
    alive = [True]

    def serial_to_client():
        while alive[0]:
            data = port.read(port.in_waiting or 1)
            if data:
                Connection().write(b"".join(manager.escape(data)))

    def modem_lines():
        while alive[0]:
            time.sleep(0.02)
            manager.check_modem_lines()

    threads = [threading.Thread(target=f, daemon=True) for f in (serial_to_client, modem_lines)]
    for t in threads:
        t.start()
    try:
        while True:
            data = client.recv(4096)
            if not data:
                break
            port.write(b"".join(manager.filter(data)))
    except OSError:
        pass
    alive[0] = False
    for t in threads:
        t.join()
    client.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    threading.Timer(LIFETIME_S, lambda: os._exit(0)).start()
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(client, serial.serial_for_url("loop://", timeout=0.05))


if __name__ == "__main__":
    sys.exit(main())
