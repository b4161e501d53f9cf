"""An RFC 2217 port server that floods: it accepts one connection, agrees
to every Telnet option asked for, answers every Com Port Control request
with the value asked, and sends data as fast as the client takes it, never
stopping on its own. It listens on 127.0.0.1 and prints its port."""
import select
import socket

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM_PORT = 44


def answers(data, state):
    """Telnet replies to what the client sent; state carries partial input."""
    out = bytearray()
    buf = state + data
    i = 0
    while i < len(buf):
        if buf[i] != IAC:
            i += 1
            continue
        if i + 1 >= len(buf):
            break
        cmd = buf[i + 1]
        if cmd in (WILL, WONT, DO, DONT):
            if i + 2 >= len(buf):
                break
            opt = buf[i + 2]
            if cmd == WILL:
                out += bytes([IAC, DO, opt])
            elif cmd == DO:
                out += bytes([IAC, WILL, opt])
            i += 3
        elif cmd == SB:
            end = buf.find(bytes([IAC, SE]), i)
            if end < 0:
                break
            body = buf[i + 2:end]
            if len(body) >= 2 and body[0] == COM_PORT:
                out += bytes([IAC, SB, COM_PORT, body[1] + 100]) + body[2:] + bytes([IAC, SE])
            i = end + 2
        else:
            i += 2
    return bytes(out), bytes(buf[i:])


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.setblocking(False)
    flood = (b"flood " * 680 + b"\r\n")[:4094] + b"\r\n"
    state = b""
    while True:
        readable, writable, _ = select.select([conn], [conn], [])
        if readable:
            try:
                data = conn.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                return
            if not data:
                return  # the client has gone
            reply, state = answers(data, state)
            if reply:
                conn.setblocking(True)
                conn.sendall(reply)
                conn.setblocking(False)
        if writable:
            try:
                conn.send(flood)
            except BlockingIOError:
                pass
            except OSError:
                return


if __name__ == "__main__":
    main()
