#!/usr/bin/python3
"""An SMTP server for the mail tests: keeps every message it accepts as a file.

  smtp_sink.py --dir DIR [--port 0] [--cert CERT --key KEY] [--auth] [--reject ADDR]...
               [--delay-ms N]

Prints the port it listens on (one line) once it accepts connections, and stops when its
standard input closes, so it never outlives the test that started it. With a certificate
it offers STARTTLS and requires it; with --auth it requires a login (LOGIN or PLAIN) as
USER / PASSWORD below. A recipient given with --reject is refused with 550. With
--delay-ms each message is answered that long after it arrived, as a slow relay would.
The number of SMTP sessions opened so far is kept in DIR/sessions.
"""

import argparse
import asyncio
import os
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER = b"quill"
PASSWORD = b"sink-pass-1"


class Handler:
    def __init__(self, folder, rejected, delay_ms):
        self.folder = folder
        self.rejected = {a.lower() for a in rejected}
        self.delay = delay_ms / 1000.0
        self.sessions = 0
        # A sink started again on the same folder goes on after what is there.
        self.count = sum(1 for n in os.listdir(folder) if n.endswith(".eml"))

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.rejected:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    def session_opened(self):
        self.sessions += 1
        tmp = os.path.join(self.folder, ".sessions.tmp")
        with open(tmp, "w") as f:
            f.write(str(self.sessions))
        os.rename(tmp, os.path.join(self.folder, "sessions"))

    async def handle_DATA(self, server, session, envelope):
        if self.delay:
            await asyncio.sleep(self.delay)
        self.count += 1
        name = "%06d.eml" % self.count
        tmp = os.path.join(self.folder, "." + name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(envelope.original_content or envelope.content)
        # Whole files only: the test reads the folder as soon as the client returns.
        os.rename(tmp, os.path.join(self.folder, name))
        return "250 2.0.0 stored"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER
          and auth_data.password == PASSWORD)
    # handled=False: aiosmtpd then answers a refusal with 535 itself.
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth", action="store_true")
    p.add_argument("--reject", action="append", default=[])
    p.add_argument("--delay-ms", type=int, default=0)
    args = p.parse_args()

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    handler = Handler(args.dir, args.reject, args.delay_ms)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        handler.session_opened()
        return SMTP(
            handler,
            hostname="localhost",
            tls_context=tls,
            require_starttls=tls is not None,
            auth_required=args.auth,
            auth_require_tls=tls is not None,
            authenticator=authenticator if args.auth else None,
            loop=loop,
        )

    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", args.port))
    print(server.sockets[0].getsockname()[1], flush=True)

    def wait_for_stdin_close():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_for_stdin_close, daemon=True).start()
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
