#!/usr/bin/env python3
"""The layering check against small source trees: what it lets through and what it stops."""
import contextlib
import importlib.util
import io
import pathlib
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"
spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)

# A tree that keeps to the order: each file includes its own layer and ones beneath it.
CLEAN = {
    "base/error.hpp": "#pragma once\n",
    "runtime/runtime.hpp": '#include "base/error.hpp"\n',
    "p2p/endpoint.hpp": '#include "runtime/runtime.hpp"\n#include "crypto/ed25519.hpp"\n',
    "crypto/ed25519.hpp": '#include "base/error.hpp"\n',
    "gallery/picks.hpp": '#include "files/manifest.hpp"\n',
    "files/manifest.hpp": '#include "base/error.hpp"\n#include <vector>\n',
    "model/core.hpp": '#include "gallery/picks.hpp"\n#include "model/meta.hpp"\n',
    "net/endpoint.cpp": '#include "p2p/endpoint.hpp"\n#  include "model/core.hpp"\n#include "rate/rate.hpp"\n',
    "rate/rate.hpp": '#include "model/core.hpp"\n',
    "model/CMakeLists.txt": "# links ostrel_net? no\nostrel_module(model DEPS ostrel_base ostrel_files\n  ostrel_gallery PkgConfig::ZLIB)\n",
    "main.cpp": '#include "shell/main.hpp"\n',
}


def run(tree: dict[str, str]) -> tuple[int, str]:
    with tempfile.TemporaryDirectory() as top:
        src = pathlib.Path(top)
        for name, text in tree.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        out = io.StringIO()
        sys.argv = ["check_layers.py", str(src)]
        with contextlib.redirect_stdout(out):
            code = check_layers.main()
        return code, out.getvalue()


class CheckLayers(unittest.TestCase):
    def test_a_tree_in_order_passes(self):
        self.assertEqual(run(CLEAN), (0, "0 layering faults\n"))

    def test_reaching_up_or_sideways_fails(self):
        cases = [
            ("a module including one above it", "gallery/offer.hpp", '#include "net/frame.hpp"\n',
             "gallery/offer.hpp:1: gallery may not include net/"),
            ("a platform layer including a module", "base/fs.cpp", '#include "model/core.hpp"\n',
             "base/fs.cpp:1: base may not include model/"),
            ("a layer whose name has a digit", "runtime/loop.cpp", '\n#include "p2p/endpoint.hpp"\n',
             "runtime/loop.cpp:2: runtime may not include p2p/"),
            ("a layer on the same level", "invite/code.cpp", '#include "rate/rate.hpp"\n',
             "invite/code.cpp:1: invite may not include rate/"),
            ("desktop including crypto", "desktop/tray.cpp", '#include "crypto/ed25519.hpp"\n',
             "desktop/tray.cpp:1: desktop may not include crypto/"),
            ("a library linking one above it", "model/CMakeLists.txt",
             "ostrel_module(model DEPS ostrel_base\n  ostrel_net)\n",
             "model/CMakeLists.txt: model may not link ostrel_net"),
            ("a library given more to link", "files/CMakeLists.txt",
             "ostrel_module(files DEPS ostrel_base)\ntarget_link_libraries(ostrel_files PRIVATE ostrel_gallery)\n",
             "files/CMakeLists.txt: files may not link ostrel_gallery"),
            ("a folder the order does not name", "chat/chat.hpp", "#pragma once\n",
             "chat/: not in the module order (scripts/check_layers.py)"),
        ]
        for what, name, text, fault in cases:
            with self.subTest(what):
                code, out = run(CLEAN | {name: text})
                self.assertEqual(code, 1)
                self.assertEqual(out, fault + "\n1 layering faults\n")

    def test_a_loop_in_the_order_is_reported(self):
        saved = dict(check_layers.BENEATH)
        try:
            check_layers.BENEATH["files"] = ["net"]
            with self.assertRaisesRegex(ValueError, "loop: files > net > invite > model > gallery > files"):
                check_layers.usable_from("files")
        finally:
            check_layers.BENEATH.clear()
            check_layers.BENEATH.update(saved)

    def test_the_order_has_no_loop(self):
        for layer in check_layers.BENEATH:
            self.assertNotIn(layer, check_layers.usable_from(layer))


if __name__ == "__main__":
    unittest.main()
