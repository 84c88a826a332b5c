#!/usr/bin/env python3
"""A scriptable POP3 server for the proxy's tests.

It does what a real server cannot be made to do on demand: cut its answers
at chosen bytes, send a status line and a whole message in one segment,
answer RETR with "-ERR ", leave the octet count out, or close in the middle
of an answer. It listens on 127.0.0.1 only.

  pop3_fake.py --script SCRIPT.json --port-file FILE [--log FILE]

The script is a JSON object:
  messages     list of message texts (CR LF lines, not dot-stuffed)
  status       the RETR status line without its CR LF; "{size}" is the
               message's size (default "+OK {size} octets")
  cuts         byte offsets of the whole RETR answer (status line included)
               at which it is sent in separate pieces
  piece        send every RETR answer in pieces of this many bytes
  gap          seconds between those pieces (default 0.03)
  err_retr     message numbers whose RETR is answered "-ERR no such message"
  err_text     that refusal's line instead, without its CR LF (any bytes)
  close_retr   {"message": N, "after": K}: send K bytes of that answer, close
  silent       true: never greet nor answer (as a POP3S port reached in
               plain, which waits for the TLS hello); lines are still logged
Without cuts or piece an answer goes out in one send. Every command line
received is appended to the log file.
"""
import argparse
import json
import os
import socket
import threading
import time

GAP = 0.03  # seconds between pieces, so each arrives as a segment of its own


def stuffed(message):
    lines = message.split("\r\n")
    body = "\r\n".join("." + line if line.startswith(".") else line for line in lines)
    if not body.endswith("\r\n"):
        body += "\r\n"
    return body


class Session:
    def __init__(self, conn, script, log):
        self.conn = conn
        self.script = script
        self.log = log
        self.messages = [m.encode("latin-1") for m in script.get("messages", [])]

    def send(self, data):
        self.conn.sendall(data)

    def send_cut(self, data, cuts):
        start = 0
        for cut in sorted(set(c for c in cuts if 0 < c < len(data))):
            self.send(data[start:cut])
            start = cut
            time.sleep(self.script.get("gap", GAP))
        self.send(data[start:])

    def retr(self, number):
        if number in self.script.get("err_retr", []) or not 1 <= number <= len(self.messages):
            refusal = self.script.get("err_text", "-ERR no such message")
            self.send(refusal.encode("latin-1") + b"\r\n")
            return True
        message = self.messages[number - 1]
        status = self.script.get("status", "+OK {size} octets").format(size=len(message))
        answer = status.encode("latin-1") + b"\r\n" + stuffed(message.decode("latin-1")).encode(
            "latin-1") + b".\r\n"
        close = self.script.get("close_retr")
        if close and close.get("message") == number:
            self.send(answer[: close.get("after", 0)])
            return False
        if "cuts" in self.script:
            self.send_cut(answer, self.script["cuts"])
        elif "piece" in self.script:
            size = self.script["piece"]
            self.send_cut(answer, range(size, len(answer), size))
        else:
            self.send(answer)
        return True

    def top(self, number, count):
        if not 1 <= number <= len(self.messages):
            self.send(b"-ERR no such message\r\n")
            return
        text = self.messages[number - 1].decode("latin-1")
        head, _, body = text.partition("\r\n\r\n")
        lines = body.split("\r\n")[:count]
        part = head + "\r\n\r\n" + "\r\n".join(lines)
        self.send(b"+OK top of message follows\r\n" + stuffed(part).encode("latin-1") + b".\r\n")

    def run(self):
        if not self.script.get("silent"):
            self.send(b"+OK fake POP3 server ready\r\n")
        buffer = b""
        while True:
            data = self.conn.recv(4096)
            if not data:
                return
            buffer += data
            while b"\r\n" in buffer:
                line, buffer = buffer.split(b"\r\n", 1)
                if self.log:
                    with open(self.log, "ab") as f:
                        f.write(line + b"\n")
                if self.script.get("silent"):
                    continue
                if not self.command(line.decode("latin-1")):
                    return

    def command(self, line):
        words = line.split()
        verb = words[0].upper() if words else ""
        args = words[1:]
        sizes = [len(m) for m in self.messages]
        if verb == "CAPA":
            self.send(b"+OK capabilities\r\nUSER\r\nTOP\r\nUIDL\r\n.\r\n")
        elif verb in ("USER", "PASS", "NOOP", "RSET", "DELE"):
            self.send(b"+OK\r\n")
        elif verb == "STAT":
            self.send(("+OK %d %d\r\n" % (len(sizes), sum(sizes))).encode())
        elif verb == "LIST":
            text = "+OK %d messages\r\n" % len(sizes)
            text += "".join("%d %d\r\n" % (i + 1, s) for i, s in enumerate(sizes))
            self.send((text + ".\r\n").encode())
        elif verb == "UIDL":
            text = "+OK\r\n" + "".join("%d uid%d\r\n" % (i + 1, i + 1) for i in range(len(sizes)))
            self.send((text + ".\r\n").encode())
        elif verb == "RETR" and args:
            return self.retr(int(args[0]))
        elif verb == "TOP" and len(args) == 2:
            self.top(int(args[0]), int(args[1]))
        elif verb == "QUIT":
            self.send(b"+OK bye\r\n")
            return False
        else:
            self.send(b"-ERR unknown command\r\n")
        return True


def serve(conn, script, log):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        Session(conn, script, log).run()
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    options = parser.parse_args()
    with open(options.script, encoding="latin-1") as f:
        script = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(options.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(options.port_file + ".tmp", options.port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, script, options.log), daemon=True).start()


if __name__ == "__main__":
    main()
