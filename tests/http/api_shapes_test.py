#!/usr/bin/env python3
"""tools/api_shapes.py: which keys outside the records its writers can set to null, read from a small
source tree (the forms the handlers use), and how an answer's keys are described from that."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import api_shapes  # noqa: E402

SOURCES = {
    "src/service/report/board.h": """
struct Board {
  double sales = 0;
  core::NullString note;
  std::optional<std::string> since;
};
""",
    "src/http/handler/board_handler.cc": """
core::Json ToJson(const Board& b) {
  return core::Json{{"sales", b.sales}, {"note", b.note}, {"since", b.since}, {"note_text", b.note.str()}};
}
void H::Get(Context& c) {
  core::Json data = core::Json::object();
  data["total"] = static_cast<int64_t>(list->size());
  data["items"] = core::JsonListOrNull(*list);
  data["when"] = v.last ? core::Json(*v.last) : core::Json(nullptr);
  data["held"] = b.note.value;
  core::Json extra = core::Json::object();
  data["extra"] = std::move(extra);
  data["ok"] = true;
  c.OK(data);
}
""",
    # Statement parameters, not answers.
    "src/repo/store/board_store.cc": """
db::Params p{{"sales", v.note}};
""",
}


class WritersTest(unittest.TestCase):
    def test_keys_are_nullable_as_their_writers_write_them(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text in SOURCES.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            writers = api_shapes.read_writers(root)
        cases = {
            "sales": False,      # a double member; the store's parameter of the same name is no writer
            "note": True,        # a NullString member
            "since": True,       # an optional member
            "note_text": False,  # the text of a NullString
            "total": False,
            "items": True,       # a list written null when empty
            "when": True,        # null in one branch
            "held": False,       # the value inside a Null* field
            "extra": True,       # a JSON value of its own
            "ok": False,
        }
        for key, nullable in cases.items():
            self.assertEqual(writers.get(key), nullable, key)
        self.assertNotIn("unwritten", writers)

    def test_an_answer_takes_nullability_from_the_writers_not_only_from_what_was_seen(self):
        api_shapes.RECORDS = {}
        api_shapes.WRITERS = {"sales": False, "note": True}
        try:
            schema = api_shapes.merge([{"sales": 1, "note": "x", "column": 2}], "t", [])
        finally:
            api_shapes.RECORDS = api_shapes.WRITERS = None
        props = schema["properties"]
        self.assertNotIn("x-nullable", props["sales"])
        self.assertTrue(props["note"].get("x-nullable"))    # never seen null, but its writer can write it
        self.assertTrue(props["column"].get("x-nullable"))  # no writer names it
        self.assertNotIn("required", schema)


if __name__ == "__main__":
    unittest.main()
