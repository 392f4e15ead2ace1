#!/usr/bin/env python3
"""Checks scenario files against scenarios/scenario.schema.json (JSON Schema
draft 2020-12), as pirnsim's loader reads them: one JSON value per file, no
key given twice in one object, no NaN or Infinity.

    scenario_schema_check.py SCHEMA FILE...   one line per file: "FILE: valid"
                                              or "FILE: invalid: REASON"
    scenario_schema_check.py SCHEMA --dir DIR every *.json of DIR but the
                                              schema itself, which must all
                                              be valid

Exit status: 0 every file is valid, 1 some file is not (or --dir found
none), 2 bad usage or an invalid schema, 77 no jsonschema module (the
Debian package python3-jsonschema provides it).
"""
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    print("scenario_schema_check: the jsonschema module is missing (python3-jsonschema)", file=sys.stderr)
    sys.exit(77)


class Refused(ValueError):
    pass


def no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Refused(f'duplicate key "{key}"')
        seen[key] = value
    return seen


def no_constant(name):
    raise Refused(f"{name} is not JSON")


def check(validator, path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        document = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constant)
    except (OSError, UnicodeDecodeError, ValueError) as e:
        return f"invalid: {e}"
    error = jsonschema.exceptions.best_match(validator.iter_errors(document))
    if error is not None:
        where = "$" + "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in error.absolute_path)
        return f"invalid: {where}: {error.message}"
    return "valid"


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    schema_path = argv[1]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.exceptions.SchemaError as e:
        print(f"{schema_path}: not a draft 2020-12 schema: {e.message}", file=sys.stderr)
        return 2
    validator = jsonschema.Draft202012Validator(schema)

    if argv[2] == "--dir":
        if len(argv) != 4:
            print(__doc__, file=sys.stderr)
            return 2
        directory = argv[3]
        files = sorted(
            os.path.join(directory, name)
            for name in os.listdir(directory)
            if name.endswith(".json") and not os.path.samefile(os.path.join(directory, name), schema_path)
        )
        if not files:
            print(f"{directory}: no scenario files", file=sys.stderr)
            return 1
    else:
        files = argv[2:]

    all_valid = True
    for path in files:
        verdict = check(validator, path)
        all_valid = all_valid and verdict == "valid"
        print(f"{path}: {verdict}")
    return 0 if all_valid else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
