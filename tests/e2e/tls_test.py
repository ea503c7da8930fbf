#!/usr/bin/env python3
"""End-to-end tests of the service against a PostgreSQL that takes TLS
connections only (scripts/pg-setups.sh tls: a test CA, a server certificate
for localhost and 127.0.0.1, password authentication), with
sslmode=verify-full and the password in the connection string.

    python3 tests/e2e/tls_test.py [--binary build/velmoria]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setups  # noqa: E402


class Tls(setups.EverySetup):
    @classmethod
    def setUpClass(cls):
        cls.setup = setups.Setup("tls", 1)
        with open(os.path.join(cls.setup.dir, "password")) as f:
            cls.password = f.read().strip()
        cls.pq = cls.setup.pq + " password=" + cls.password
        port = cls.setup.ports[0]
        cls.admin = "host=%s port=%d user=postgres dbname=postgres" % (cls.setup.dir, port)
        cls.server_re = r"^localhost:%d primary$" % port
        cls.svc = setups.start_service(cls.pq)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.setup.stop()
        # Whatever the tests made the service log, the password is not in it.
        assert cls.password not in cls.svc.log_text(), "the password reached the log"

    def test_every_session_is_encrypted_and_verified(self):
        rid = self.create("tls session", "SELECT ssl::text AS ssl, version FROM pg_stat_ssl "
                          "WHERE pid = pg_backend_pid()")
        self.assertEqual(setups.cells(self.view(rid)), ["true", "TLSv1.3"])
        # The pool's connections and the health check's own one, all over TLS.
        self.assertEqual(self.svc.get("/healthz")[0], 200)
        rows = setups.psql(self.admin, "SELECT DISTINCT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a "
                           "USING (pid) WHERE a.usename = 'velmoria_tls'")
        self.assertEqual(rows, "t")

    def test_start_fails_with_status_4_and_libpqs_message(self):
        cases = [
            # The certificate names localhost and 127.0.0.1, not the host asked for.
            ("hostaddr=127.0.0.1 host=db.invalid",
             'server certificate for "localhost" (and 1 other name) does not match host name '
             '"db.invalid"'),
            # A root certificate that did not sign the server's.
            ("sslrootcert=" + os.path.join(self.setup.dir, "certs", "server.crt"),
             "certificate verify failed"),
            # A wrong password: the server's refusal.
            ("password=not-%s" % self.password,
             'password authentication failed for user "velmoria_tls"'),
        ]
        for change, message in cases:
            with self.subTest(change=change.split("=")[0]):
                key = change.split("=")[0]
                pq = self.pq.replace("host=localhost", change) if key == "hostaddr" \
                    else self.pq + " " + change
                status, out = setups.run_start_failure(pq)
                self.assertEqual(status, 4, out)
                self.assertIn("[CRT] ", out)
                self.assertIn(message, out)
                self.assertNotIn(self.password, out)

    def test_failing_views_keep_the_password_out_of_the_log(self):
        mark = self.svc.log_mark()
        rid = self.create("tls failing", "SELECT 1 / 0 AS boom")
        self.assertEqual(setups.shown_error(self.view(rid)), "ERROR:  division by zero")
        self.assertIn("division by zero", self.svc.log_since(mark))
        self.assertNotIn(self.password, self.svc.log_since(mark))


if __name__ == "__main__":
    sys.exit(setups.main())
