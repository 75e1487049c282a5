"""Where a project's setters write in its tree, remembered between calls so that a call does
not search the tree again: the reference image, each start point's guesses by image, and
the start-point names taken.

Each entry is checked when used: an element that was moved, removed or given another text
or image since is looked up again, as is every guess of a start point whose last child
changed. An element added by other means before an entry's own (an earlier reference, a
guess inserted before the last child) is not seen."""


def _last_child(element):
    try:
        return element[-1]
    except IndexError:
        return None


class TreeIndex:
    """The entries of one tree; a tree other than the last one starts afresh."""

    def __init__(self):
        self._forget(None)

    def __deepcopy__(self, memo):
        return TreeIndex()

    def __reduce__(self):
        return (TreeIndex, ())

    def _forget(self, root):
        self._root = root
        self._reference = None
        self._guesses = {}
        self._names = None

    def _of(self, root):
        if root is not self._root:
            self._forget(root)

    def reference_image(self, root, look_up):
        """The reference image of root: the text that look_up(root) returns (an lxml text
        result, or None), as remembered while its element and text stay as they were."""
        self._of(root)
        if self._reference is not None:
            element, files, text = self._reference
            if element.getparent() is files and files.getparent() is root and element.text == text:
                return text
        text = look_up(root)
        self._reference = None
        element = None if text is None else text.getparent()
        files = None if element is None else element.getparent()
        if files is not None and files.getparent() is root and element.text == text:
            self._reference = (element, files, str(text))
        return None if text is None else str(text)

    def guess(self, root, startpoint, image):
        """The last guess element of startpoint (a child of root's tree) for image, or None."""
        self._of(root)
        entry = self._guesses.get(startpoint)
        if entry is None or entry[0] is not _last_child(startpoint):
            entry = self._index(startpoint)
        guess = entry[1].get(image)
        if guess is not None and (guess.getparent() is not startpoint or guess.get("img") != image):
            guess = self._index(startpoint)[1].get(image)
        return guess

    def added(self, startpoint, guess):
        """Notes guess, just appended to startpoint."""
        entry = self._guesses.get(startpoint)
        if entry is None:
            entry = self._index(startpoint)
        entry[1][guess.get("img")] = guess
        self._guesses[startpoint] = (guess, entry[1])

    def _index(self, startpoint):
        guesses = {guess.get("img"): guess for guess in startpoint.iterchildren("guess")}
        entry = self._guesses[startpoint] = (_last_child(startpoint), guesses)
        return entry

    def new_startpoint_name(self, names, base):
        """Appends to names (a project's start-point names) and returns the first of base,
        base_0, base_1, ... that it does not hold. The names taken are remembered while the
        list is the same, of the same length and last name, as this call left it."""
        known = self._names
        if known is None or known[0] is not names or known[1] != len(names) or known[2] is not names[-1]:
            try:
                known = (names, len(names), None, set(names), {})
            except TypeError:
                known = (names, len(names), None, names, {})
        taken, tries = known[3], known[4]
        attempt = tries.get(base, -1)
        while (name := base if attempt < 0 else f"{base}_{attempt}") in taken:
            attempt += 1
        names.append(name)
        if isinstance(taken, set):
            taken.add(name)
            tries[base] = attempt
            self._names = (names, len(names), name, taken, tries)
        return name
