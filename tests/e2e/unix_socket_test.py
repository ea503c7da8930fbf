#!/usr/bin/env python3
"""End-to-end tests of the service against a PostgreSQL reached through its
Unix-domain socket only, with peer authentication (scripts/pg-setups.sh
unix: the service connects as the role named like the system user it runs
as). Over a socket the result is read row by row, and the byte budget is
counted on the rows.

    python3 tests/e2e/unix_socket_test.py [--binary build/velmoria]
"""

import getpass
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setups  # noqa: E402


class UnixSocket(setups.EverySetup):
    @classmethod
    def setUpClass(cls):
        cls.setup = setups.Setup("unix", 1)
        cls.admin = cls.setup.pq
        cls.server_re = r"^%s:%d primary$" % (re.escape(cls.setup.dir), cls.setup.ports[0])
        cls.svc = setups.start_service(cls.setup.pq)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.setup.stop()

    def test_the_service_is_its_system_users_role_over_the_socket(self):
        rid = self.create("who and how", "SELECT current_user::text AS who, "
                          "coalesce(inet_server_addr()::text, 'socket') AS way")
        self.assertEqual(setups.cells(self.view(rid)), [getpass.getuser(), "socket"])
        # Peer authentication: another role is refused to this system user.
        r = subprocess.run(["psql", self.setup.pq.replace("user=" + getpass.getuser(),
                                                          "user=pg_monitor"),
                            "-XAtqc", "SELECT 1"], capture_output=True, text=True, cwd="/")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('Peer authentication failed for user "pg_monitor"', r.stderr)


if __name__ == "__main__":
    sys.exit(setups.main())
