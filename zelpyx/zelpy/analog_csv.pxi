# The analog-data CSV of a project, read from its archive member while the file stays
# unchanged; the reading itself is in _analog_csv.py.
from zelpyx.zelpy import _analog_csv


def _read_analog_csv(str project_file, str member):
    """The member's CSV as a dictionary: "header" holds the names of its columns, and each
    name a list of the column's values."""
    return _read_unchanged(project_file, lambda raw: _analog_csv.columns_of(_names, raw, member))
