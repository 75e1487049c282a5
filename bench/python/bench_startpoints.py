"""Times the start-point setters per call on projects of 1, 1,000, 16,000 and (where the
16,000 were quick to make) 100,000 start points of one guess each, made through the module
as a script makes them (add_startpoint, then set_startpoint_guess), and on the same project
saved and loaded again:

- a guess of a start point already in the project, for a new image, and the same guess set
  again (its text rewritten);
- a new start point and its first guess (add_startpoint + set_startpoint_guess);

each the mean of 500 calls on start points taken at random (after a full garbage collection),
after a first call (a new start point and its guess), timed apart, which on a loaded project
reads the start points once; beside the plain lxml way of making
the same edit, a script that keeps its own dictionary of the start-point elements by name
(lxml alone finds an element by its attribute only by walking its siblings).
"""
import gc
import os
import random
import sys
import tempfile
import time

import lxml.etree as etree

from zelpyx.zelpy.zelpy import ProjectFile

CALLS = 500
REFERENCE = "/data/measurements/2026-12-12/specimen_A/camera_0/img_0000000_0.tif"


def image(n):
    return f"/data/measurements/2026-12-12/specimen_A/camera_0/img_{n:07d}_0.tif"


def made_project(path, count):
    """A new project of count start points of one guess each, made through the module."""
    project = ProjectFile(path)
    project.set_reference_image(REFERENCE)
    for n in range(count):
        project.set_startpoint_guess(project.add_startpoint(), image(n), (n, 2.5), (0, 0), (0, 0))
    return project


def per_call_us(calls):
    # A full collection of what earlier calls left is not charged to these.
    gc.collect()
    start = time.perf_counter()
    for call in calls:
        call()
    return (time.perf_counter() - start) / len(calls) * 1e6


def module_figures(project, rng):
    names = list(project.get_startpoints())
    first = per_call_us([lambda: project.set_startpoint_guess(project.add_startpoint(), image(9_999_999), (1, 2),
                                                              (0, 0), (0, 0))])
    chosen = [rng.choice(names) for _ in range(CALLS)]
    fresh = [image(10_000_000 + n) for n in range(CALLS)]
    guess = project.set_startpoint_guess
    new_image = per_call_us([lambda name=name, img=img: guess(name, img, (1, 2), (0, 0), (0, 0))
                             for name, img in zip(chosen, fresh)])
    again = per_call_us([lambda name=name, img=img: guess(name, img, (3, 4), (0, 0), (0, 0))
                         for name, img in zip(chosen, fresh)])
    new_point = per_call_us([lambda n=n: guess(project.add_startpoint(), image(n), (5, 6), (0, 0), (0, 0))
                             for n in range(CALLS)])
    return first, new_image, again, new_point


def plain_figures(root, rng):
    """The same edits on root with lxml, the start points found through a dictionary."""
    projectaois = root.find("projectaois")
    points = {point.get("lri"): point for point in projectaois}
    names = list(points)
    chosen = [rng.choice(names) for _ in range(CALLS)]
    fresh = [image(10_000_000 + n) for n in range(CALLS)]
    guesses = {}

    def add_guess(point, img, text):
        guess = guesses[point, img] = etree.SubElement(point, "guess", img=img, score="-1", type="user")
        guess.text = text

    def set_again(name, img):
        guesses[points[name], img].text = "3 4 0 0 0 0"

    def new_point(n):
        name = f"plain_{n}"
        point = points[name] = etree.SubElement(projectaois, "startpoint", lri=name, ref_img=REFERENCE)
        add_guess(point, image(n), "5 6 0 0 0 0")

    new_image = per_call_us([lambda name=name, img=img: add_guess(points[name], img, "1 2 0 0 0 0")
                             for name, img in zip(chosen, fresh)])
    again = per_call_us([lambda name=name, img=img: set_again(name, img) for name, img in zip(chosen, fresh)])
    added = per_call_us([lambda n=n: new_point(n) for n in range(CALLS)])
    return None, new_image, again, added


def columns(figures):
    return "".join(" " * 10 if us is None else f"{us:10.1f}" for us in figures)


def main():
    print(f"start-point setters, microseconds per call (nproc {os.cpu_count()}); columns: the first call, a guess "
          f"for a new image of a start point, the same guess again, a new start point and its guess")
    rng = random.Random(7)
    counts = [1, 1_000, 16_000]
    with tempfile.TemporaryDirectory() as scratch:
        index = 0
        while index < len(counts):
            count = counts[index]
            path = os.path.join(scratch, f"p{count}.q3d")
            start = time.perf_counter()
            project = made_project(path, count)
            made = time.perf_counter() - start
            plain_root = etree.fromstring(etree.tostring(project.root))
            project.save_project()
            print(f"  {count:>7,} start points (made in {made:.1f} s)")
            for name, figures in (("new project", module_figures(project, rng)),
                                  ("plain lxml", plain_figures(plain_root, rng))):
                print(f"    {name:14}" + columns(figures))
            loaded = ProjectFile(path)
            print(f"    {'loaded':14}" + columns(module_figures(loaded, rng)))
            if count == 16_000 and made < 10 and "--no-100000" not in sys.argv:
                counts.append(100_000)
            index += 1


if __name__ == "__main__":
    main()
