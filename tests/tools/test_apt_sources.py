"""The deb and deb-src entries tools/deps.sh derives from a system's apt
sources (tools/apt_sources.sh), on small apt directories: one-line and
deb822 entries, options, comments, disabled stanzas, disc and local
entries."""
import os
import subprocess
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "apt_sources.sh")
KEY = "/usr/share/keyrings/debian-archive-keyring.gpg"

# (name, {file under the apt directory: text}, expected one-line entries,
# expected deb822 stanzas)
CASES = [
    ("one-line entries; comments and deb-src lines are not copied",
     {"sources.list": """\
        # deb http://old.example/debian bullseye main
        deb http://mirror.example/debian bookworm main contrib non-free-firmware
        deb-src http://mirror.example/debian bookworm main
          deb http://mirror.example/debian-security bookworm-security main # a trailing comment
        """},
     """\
        deb http://mirror.example/debian bookworm main contrib non-free-firmware
        deb-src http://mirror.example/debian bookworm main contrib non-free-firmware
        deb http://mirror.example/debian-security bookworm-security main # a trailing comment
        deb-src http://mirror.example/debian-security bookworm-security main # a trailing comment
        """, ""),
    ("bracket options: Signed-By and the rest kept, architectures left out",
     {"sources.list.d/a.list": f"""\
        deb [arch=amd64 signed-by={KEY}] http://mirror.example/debian bookworm main
        deb [ arch=amd64,i386 ] http://mirror.example/debian bookworm-updates main
        deb [arch+=arm64 trusted=yes arch-=i386] file:/srv/mirror ./
        """},
     f"""\
        deb [signed-by={KEY}] http://mirror.example/debian bookworm main
        deb-src [signed-by={KEY}] http://mirror.example/debian bookworm main
        deb http://mirror.example/debian bookworm-updates main
        deb-src http://mirror.example/debian bookworm-updates main
        deb [trusted=yes] file:/srv/mirror ./
        deb-src [trusted=yes] file:/srv/mirror ./
        """, ""),
    ("disc entries are left out",
     {"sources.list": """\
        deb cdrom:[Debian 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
        deb [arch=amd64] cdrom:[Debian 12]/ bookworm main
        deb http://mirror.example/debian bookworm main
        """},
     """\
        deb http://mirror.example/debian bookworm main
        deb-src http://mirror.example/debian bookworm main
        """, ""),
    ("deb822: several suites, Signed-By; Architectures and other fields left out",
     {"sources.list.d/debian.sources": f"""\
        # The archive.
        Types: deb
        URIs: http://mirror.example/debian
        Suites: bookworm bookworm-updates
        Components: main contrib
        Architectures: amd64
        Signed-By: {KEY}

        Types: deb-src deb
        URIs: https://mirror.example/debian-security
        Suites: bookworm-security
        Components: main
        X-Repolib-Name: security
        """},
     "", f"""\
        Types: deb deb-src
        URIs: http://mirror.example/debian
        Suites: bookworm bookworm-updates
        Components: main contrib
        Signed-By: {KEY}

        Types: deb deb-src
        URIs: https://mirror.example/debian-security
        Suites: bookworm-security
        Components: main

        """),
    ("deb822: disabled, source-only and disc stanzas are left out",
     {"sources.list.d/x.sources": """\
        Types: deb
        URIs: http://off.example/debian
        Suites: bookworm
        Components: main
        Enabled: no

        Types: deb
        URIs: http://off.example/debian
        Suites: bookworm
        Components: main
        enabled: False

        Types: deb-src
        URIs: http://src.example/debian
        Suites: bookworm
        Components: main

        Types: deb
        URIs: cdrom:[Debian_12]/
        Suites: bookworm
        Components: main

        Types: deb
        URIs: http://on.example/debian
        Suites: bookworm
        Components: main
        Enabled: yes
        """},
     "", """\
        Types: deb deb-src
        URIs: http://on.example/debian
        Suites: bookworm
        Components: main

        """),
    ("deb822: an inline key, fields over continuation lines, a flat local archive",
     {"sources.list.d/y.sources": """\
        Types: deb
        URIs: http://mirror.example/debian
          cdrom:[Debian_12]/
        Suites: bookworm
         bookworm-updates
        Components: main
        Signed-By:
         -----BEGIN PGP PUBLIC KEY BLOCK-----
         .
         mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
         -----END PGP PUBLIC KEY BLOCK-----

        Types: deb
        URIs: file:/srv/local
        Suites: ./
        """},
     "", """\
        Types: deb deb-src
        URIs: http://mirror.example/debian
        Suites: bookworm bookworm-updates
        Components: main
        Signed-By:
         -----BEGIN PGP PUBLIC KEY BLOCK-----
         .
         mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
         -----END PGP PUBLIC KEY BLOCK-----

        Types: deb deb-src
        URIs: file:/srv/local
        Suites: ./

        """),
]


def entries(files):
    """(status, one-line entries, deb822 stanzas) for an apt directory
    holding `files`."""
    with tempfile.TemporaryDirectory(prefix="apt sources ") as tmp:
        etc = os.path.join(tmp, "etc apt")
        os.makedirs(os.path.join(etc, "sources.list.d"))
        for name, text in files.items():
            with open(os.path.join(etc, name), "w") as f:
                f.write(textwrap.dedent(text))
        out_list, out_822 = os.path.join(tmp, "out.list"), os.path.join(tmp, "out.sources")
        status = subprocess.run(
            ["bash", "-c", 'source "$0" && system_source_entries "$1" "$2" "$3"',
             SCRIPT, etc, out_list, out_822]).returncode
        with open(out_list) as f, open(out_822) as g:
            return status, f.read(), g.read()


class AptSources(unittest.TestCase):
    def test_entries(self):
        for name, files, one_line, deb822 in CASES:
            with self.subTest(name):
                status, got_list, got_822 = entries(files)
                self.assertEqual(status, 0)
                self.assertEqual(got_list, textwrap.dedent(one_line))
                self.assertEqual(got_822, textwrap.dedent(deb822))

    def test_no_usable_entry_fails(self):
        for name, files in [("no files", {}),
                            ("comments and disc entries only", {
                                "sources.list": "# deb http://mirror.example/debian bookworm main\n"
                                                "deb cdrom:[Debian 12]/ bookworm main\n",
                                "sources.list.d/z.sources": "Types: deb\nURIs: http://m.example/d\n"
                                                            "Suites: bookworm\nEnabled: no\n"})]:
            with self.subTest(name):
                self.assertNotEqual(entries(files)[0], 0)


if __name__ == "__main__":
    unittest.main()
