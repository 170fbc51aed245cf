"""The protocol shared by the two conversion runners.

A runner reads one JSON request {"input_path": str, "output_path": str} on
stdin until end of file and prints one JSON reply on stdout: {"output_path":
<absolute path of the written file>} or {"error": <message>}. Nothing else
goes to stdout: native libraries may print on file descriptor 1, so it points
at stderr until the reply is written. Failures exit with status 1.

SIGTERM means the caller gave up (Ctrl-C, or the runner outlived its time
bound): the runner removes its staging files and exits with status 143,
without a reply.
"""

import importlib
import json
import os
import shutil
import signal
import sys
import tempfile
import traceback


class ConversionError(Exception):
    """A failure reported to the caller as the reply's "error" text."""


class Stopped(BaseException):
    """SIGTERM arrived: unwinds through every `finally`, then ends the runner."""


def _stop(signum, frame):
    raise Stopped()


def parse_request(data, keys=("input_path", "output_path")):
    """The request's strings for `keys`, in that order; each must be non-empty."""
    try:
        request = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ConversionError("invalid request: %s" % e) from None
    if not isinstance(request, dict):
        raise ConversionError("invalid request: expected a JSON object")
    values = []
    for key in keys:
        value = request.get(key)
        if not isinstance(value, str) or not value:
            raise ConversionError("invalid request: `%s` must be a non-empty string" % key)
        values.append(value)
    return values


def import_packages(names):
    modules, missing = {}, []
    for name in names:
        try:
            modules[name] = importlib.import_module(name)
        except ImportError:
            missing.append(name)
        except Exception as e:  # noqa: BLE001 - a broken install is not "missing"
            raise ConversionError(
                "Python package `%s` cannot be imported: %s" % (name, e)
            ) from None
    if missing:
        missing.sort()
        # The runner may run under another Python than the caller's own:
        # the first python3 on PATH.
        raise ConversionError(
            "required Python package%s not installed in %s: %s (pip install %s)"
            % (
                "s" if len(missing) > 1 else "",
                sys.executable or "this Python",
                ", ".join(missing),
                " ".join(missing),
            )
        )
    return modules


def check_paths(input_path, output_path):
    if not os.path.exists(input_path):
        raise ConversionError("input file not found: %s" % input_path)
    if not os.path.isfile(input_path):
        raise ConversionError("input is not a regular file: %s" % input_path)
    if os.path.isdir(output_path):
        raise ConversionError("output path is a directory: %s" % output_path)
    directory = os.path.dirname(os.path.abspath(output_path))
    if not os.path.isdir(directory):
        raise ConversionError("output directory does not exist: %s" % directory)


def check_external_location(tensor, base_dir):
    """Refuses an ONNX tensor whose external data lies outside the model's
    directory: named by an absolute path, through "..", or by a link that
    leads out of it."""
    base = os.path.realpath(base_dir)
    for entry in tensor.external_data:
        if entry.key != "location":
            continue
        location = entry.value
        target = os.path.realpath(os.path.join(base, location))
        if os.path.isabs(location) or os.path.commonpath([base, target]) != base:
            raise ConversionError(
                "tensor `%s` keeps its data outside the model's directory: %s"
                % (tensor.name, location)
            )


def check_not_overwriting(output_path, input_path, data_files=()):
    """Refuses an output that would replace the model or one of its weight
    files, however the path names it (another spelling, a link): the output
    itself or the "<output>.data" file that external weights go to."""
    outputs = [output_path, output_path + ".data"]
    for source, what in [(input_path, "the model file itself")] + [
        (path, "the model's weight file %s" % path) for path in data_files
    ]:
        for written in outputs:
            try:
                same = os.path.samefile(source, written)
            except OSError:
                continue  # one of them does not exist
            if same:
                raise ConversionError(
                    "output path %s would replace %s; refusing to overwrite it"
                    % (output_path, what)
                )


def final_path(output_path):
    directory, name = os.path.split(os.path.abspath(output_path))
    return os.path.join(os.path.realpath(directory), name)


def publish(output_path, write):
    """Runs write(staging_path) in a temporary directory beside the output,
    then renames what it wrote into place: sidecar files first, the named
    file last."""
    destination = final_path(output_path)
    directory, name = os.path.split(destination)
    try:
        staging = tempfile.mkdtemp(prefix=".%s." % name, suffix=".partial", dir=directory)
    except OSError as e:
        raise ConversionError("cannot write %s: %s" % (destination, e)) from None
    try:
        write(os.path.join(staging, name))
        mask = os.umask(0)
        os.umask(mask)
        written = sorted(os.listdir(staging), key=lambda entry: entry == name)
        for entry in written:
            os.chmod(os.path.join(staging, entry), 0o666 & ~mask)
            os.replace(os.path.join(staging, entry), os.path.join(directory, entry))
    except OSError as e:
        # A full disk says only "No space left on device": name the file.
        raise ConversionError("cannot write %s: %s" % (destination, e)) from None
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return destination


def reply_text(stdin_bytes, convert, keys=("input_path", "output_path")):
    try:
        return json.dumps({"output_path": convert(*parse_request(stdin_bytes, keys))}), 0
    except ConversionError as e:
        return json.dumps({"error": str(e)}), 1
    except Stopped:
        raise
    except BaseException as e:  # noqa: BLE001 - the caller reads only stdout
        traceback.print_exc(file=sys.stderr)
        return json.dumps({"error": "%s: %s" % (type(e).__name__, e)}), 1


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def serve(convert, keys=("input_path", "output_path")):
    """Answers one request: convert() receives the request's strings for
    `keys` and returns the path of the file to report."""
    signal.signal(signal.SIGTERM, _stop)
    sys.stdout.flush()
    reply_fd = os.dup(1)
    os.dup2(2, 1)
    try:
        text, status = reply_text(sys.stdin.buffer.read(), convert, keys)
        write_all(reply_fd, (text + "\n").encode("utf-8"))
        return status
    except Stopped:
        return 128 + signal.SIGTERM
    finally:
        os.close(reply_fd)
