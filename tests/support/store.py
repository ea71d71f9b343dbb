"""Runs the local catalogue store for process-level tests.

    with CatalogueStore([catalogue_path]) as store:
        env["VELLUMARK_FUSEKI_QUERY_ENDPOINT"] = store.query_endpoint

The store is started on a free port through scripts/catalogue-store.sh and
stopped when the block ends, whatever way it ends.
"""

import pathlib
import shutil
import subprocess
import tempfile

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPOSITORY / "scripts" / "catalogue-store.sh"


class CatalogueStore:
    """A running store serving the given TriG/Turtle files as one dataset."""

    def __init__(self, files, dataset="catalogue"):
        self.files = [str(pathlib.Path(f).resolve()) for f in files]
        self.dataset = dataset
        self.port = None
        self._state_dir = None

    @property
    def query_endpoint(self):
        """The SPARQL query endpoint URL of the running store."""
        return f"http://127.0.0.1:{self.port}/{self.dataset}/query"

    @property
    def log_path(self):
        """The store's log file (kept until the block ends)."""
        return pathlib.Path(self._state_dir) / "store.log"

    def __enter__(self):
        self._state_dir = tempfile.mkdtemp(prefix="catalogue-store-")
        started = subprocess.run(
            [str(SCRIPT), "start", "--dataset", self.dataset, "--port", "0",
             "--state-dir", self._state_dir, *self.files],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if started.returncode != 0:
            self._remove_state()
            raise RuntimeError(f"catalogue store did not start:\n{started.stderr}")
        self.port = int(started.stdout.split()[-1])
        return self

    def __exit__(self, *exc_info):
        try:
            subprocess.run([str(SCRIPT), "stop", "--state-dir", self._state_dir],
                           stdin=subprocess.DEVNULL, capture_output=True, check=True)
        finally:
            self._remove_state()
        return False

    def _remove_state(self):
        shutil.rmtree(self._state_dir, ignore_errors=True)
