"""Projects far beyond 64 MiB of document open, save and load back, deflated or stored as the
module saves them: 2,000,000 images with as many data files, set through the module, and the
203 MB document of 1,000,000 images whose 3 start points hold a guess for every 10th image
of both cameras, as the correlation application writes it. Each runs in a child process,
which takes about 2 GB."""
import os
import subprocess
import sys
import textwrap

import pytest

# Opens the project of a chain, saves it under a name of its own and loads that back, and
# checks that the tree came back whole; the module's project is saved by the module first,
# then deflated. Prints the archive and the seconds each open, save and load took.
CHAIN = textwrap.dedent("""
    import os, sys, time, zipfile
    import lxml.etree as etree
    from zelpyx.zelpy.zelpy import ProjectFile
    sys.path.insert(0, sys.argv[3])
    import project_archives

    kind, directory = sys.argv[1:3]

    def timed(step, call):
        start = time.perf_counter()
        result = call()
        print(f"{step} {time.perf_counter() - start:.2f} s")
        return result

    def deflated_copy(source):
        target = source.replace(".q3d", "-deflated.q3d")
        with zipfile.ZipFile(source) as archive, archive.open("project.xml") as member:
            project_archives.write_project(target, iter(lambda: member.read(1 << 20), b""))
        return target

    def round_trip(path):
        print(path, os.path.getsize(path), zipfile.ZipFile(path).getinfo("project.xml").file_size)
        project = timed("open", lambda: ProjectFile(path))
        expected = etree.tostring(project.root)
        saved = path.replace(".q3d", "-saved.q3d")
        timed("save", lambda: project.save_project(saved))
        del project
        loaded = timed("load", lambda: ProjectFile(saved))
        assert etree.tostring(loaded.root) == expected
        return loaded

    if kind == "module":
        images = [f"def_{n:07d}_0.tif" for n in range(1, 2_000_001)]
        files = [f"run-{n:07d}_0.out" for n in range(2_000_000)]
        path = os.path.join(directory, "module.q3d")
        project = ProjectFile()
        project.create_project_file(path, "/data/run")
        project.set_reference_image("ref_0000000_0.tif")
        project.set_deformed_images(images)
        project.set_data_files(files)
        timed("save", project.save_project)
        del project
        loaded = round_trip(deflated_copy(path))
        assert loaded.get_deformed_images() == images and loaded.get_data_files() == files
    else:
        path = project_archives.write_project(os.path.join(directory, "application.q3d"),
                                              project_archives.application_project(1_000_000, 10, 2))
        round_trip(path)
    print("done")
""")


@pytest.mark.parametrize("kind", ["module", "application"],
                         ids=["2,000,000 images set through the module", "203 MB written by the application"])
def test_large_project_opens_saves_and_loads_back(tmp_path, archives, kind):
    result = subprocess.run([sys.executable, "-c", CHAIN, kind, str(tmp_path), os.path.dirname(archives.__file__)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.endswith("done\n")
