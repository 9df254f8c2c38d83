"""Replays the recorded differential cases (differential_cases.py) against the importable
build and demands the recorded result of every case: the same correction bytes, shapes,
returned values, status codes and error messages.

One test per family of classes or functions, so that a failure names the area; its report
lists the first mismatching case ids with the recorded and the actual result. A mismatch
of a case's inputs means the generator (or NumPy's random streams) changed, not the
library: re-record from the reference build in that case, never from the build under test.
"""

import os

import pytest

import differential_cases as dc
import velnor_decoder_v3 as vd

SHOWN = 8  # mismatches listed per failing family


@pytest.fixture(scope="module")
def recorded():
    return dc.load_record(os.environ.get("VELNOR_DIFFERENTIAL_DATA", dc.DATA_PATH))


@pytest.fixture(scope="module")
def cases():
    dc.prepare_environment()
    return dc.build_cases()


def test_recorded_and_generated_cases_are_the_same(recorded, cases):
    generated = {c.id: c.family for c in cases}
    missing = [cid for cid in generated if cid not in recorded]
    stale = [cid for cid in recorded if cid not in generated]
    moved = [cid for cid, fam in generated.items() if cid in recorded and recorded[cid][0] != fam]
    if missing or stale or moved:
        pytest.fail(
            f"{len(missing)} generated cases have no recording (first: {missing[:5]}), "
            f"{len(stale)} recorded cases are no longer generated (first: {stale[:5]}), "
            f"{len(moved)} changed family (first: {moved[:5]})",
            pytrace=False,
        )


def _report(family, n, problems):
    lines = [f"{len(problems)} of {n} {family} cases differ from the recording ({vd.__file__}):"]
    for cid, kind, want, got in problems[:SHOWN]:
        if kind == "inputs":
            lines.append(f"- {cid}: the generated inputs changed (digest {want} -> {got}); re-record from the "
                         "reference build")
        else:
            lines.append(f"- {cid}\n    expected: {want}\n    actual:   {got}")
    if len(problems) > SHOWN:
        lines.append(f"... and {len(problems) - SHOWN} more")
    return "\n".join(lines)


@pytest.mark.parametrize("family", dc.FAMILIES)
def test_family_matches_recording(family, recorded, cases):
    mine = [c for c in cases if c.family == family and c.id in recorded]
    assert mine, f"no recorded cases for {family}"
    problems = dc.compare(vd, mine, recorded)
    if problems:
        pytest.fail(_report(family, len(mine), problems), pytrace=False)
