#!/usr/bin/python3
# An FTP server for the system tests' faults that no real server makes
# (pyftpdlib, started on 127.0.0.1 by the test and killed by it).
#   --mode hostile: every listing of the home directory also names entries
#   that must never become local paths, and RETR of any of them gives the
#   text "hostile".
import argparse
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

HOSTILE = ["../sentinel", "sub/../../sentinel", "..", "/etc/kov-sentinel"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--home", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--mode", default="")
    a = ap.parse_args()

    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.home, perm="elradfmwMT")
    home = os.path.realpath(a.home)

    class Handler(FTPHandler):
        def _at_home(self):
            return self.fs.cwd == "/"

        def ftp_NLST(self, path):
            if a.mode != "hostile" or not self._at_home():
                return FTPHandler.ftp_NLST(self, path)
            names = sorted(os.listdir(home)) + HOSTILE
            self.push_dtp_data(("\r\n".join(names) + "\r\n").encode(), cmd="NLST")
            return path

        def ftp_LIST(self, path):
            if a.mode != "hostile" or not self._at_home():
                return FTPHandler.ftp_LIST(self, path)
            lines = list(self.fs.format_list(home, sorted(os.listdir(home))))
            text = "".join(l if isinstance(l, str) else l.decode() for l in lines)
            for n in HOSTILE:
                text += "-rw-r--r--   1 fido     fido            7 Jan 01  2020 %s\r\n" % n
            self.push_dtp_data(text.encode(), cmd="LIST")
            return path

        def ftp_RETR(self, file):
            # A client that takes a hostile name at its word gets data for
            # it, so that where it stores it shows.
            if a.mode == "hostile" and not os.path.exists(file):
                self.respond("150 here")
                self.push_dtp_data(b"hostile", cmd="RETR")
                return file
            return FTPHandler.ftp_RETR(self, file)

    Handler.authorizer = auth
    Handler.passive_ports = None
    Handler.permit_foreign_addresses = False
    server = FTPServer(("127.0.0.1", a.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
