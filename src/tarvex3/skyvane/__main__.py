"""Command line of the Skyvane job server: ``python -m tarvex3.skyvane serve --host 127.0.0.1 --port N``."""
import argparse
import asyncio
import sys


def _option(parse, takes, accepts):
    """The type of an option: its text read by `parse` and kept when `accepts` the value; any other text is
    refused with what the option takes (argparse names the option and exits with status 2)."""
    def convert(text):
        try:
            value = parse(text)
        except ValueError:
            pass
        else:
            if accepts(value):
                return value
        raise argparse.ArgumentTypeError(f"expected {takes}, got {text!r}")
    return convert


def _whole(what, least=1):
    """A whole number of `what`, at least `least`."""
    return _option(int, f"a whole number of {what}, {'0 or more' if least == 0 else f'at least {least}'}",
                   lambda value: value >= least)


_port = _option(int, "a whole number from 0 to 65535", lambda value: 0 <= value <= 65535)
_seconds = _option(float, "a positive number of seconds", lambda value: 0 < value < float("inf"))
_bytes = _whole("bytes")


SERVER_OPTIONS = ("max_connections", "head_timeout", "body_timeout", "answer_timeout", "body_memory", "keep_jobs",
                  "keep_jobs_per_key", "keep_bytes", "stop_grace")


def main(argv=None):
    """Runs the command line ``python -m tarvex3.skyvane serve [options]`` (``serve --help`` lists them).

    The server runs until SIGINT or SIGTERM stops it, printing "Skyvane server listening on <url>" once it
    listens.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program's name; None (the default) reads sys.argv.

    Returns
    -------
    int
        0 once the server has stopped.

    Raises
    ------
    SystemExit
        With status 2 for a usage error or for API keys that cannot be loaded (none at all, an unreadable
        key file, a malformed key), with status 1 when the server cannot listen on the address; the
        reason is written to stderr.
    """
    parser = argparse.ArgumentParser(prog="python -m tarvex3.skyvane",
                                     description="The Skyvane job service of tarvex3.")
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="run the job server until interrupted",
                                description="Runs HalvaneIR programs submitted over HTTP on the local engine. API "
                                            "keys come from --key-file and from the environment variable "
                                            "TARVEX_SKYVANE_KEYS (separated by commas or blanks).")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default 127.0.0.1: this machine only)")
    serve.add_argument("--port", type=_port, default=8765, help="port to listen on; 0 picks a free one "
                                                                 "(default 8765)")
    serve.add_argument("--key-file", help="file of API keys, one a line; blank lines and # comments skipped")
    serve.add_argument("--workers", type=_whole("worker processes"), default=2,
                       help="worker processes, each running one job at a time (default 2)")
    serve.add_argument("--queue", type=_whole("jobs", 0), default=64,
                       help="jobs that may wait for a worker; more are refused (default 64; with 0, a job is "
                            "taken only by an idle worker)")
    serve.add_argument("--max-body", type=_bytes, default=16 << 20,
                       help="largest request body in bytes (default 16 MiB)")
    serve.add_argument("--memory-limit", type=_bytes, default=None,
                       help="most bytes a job's run may hold at its peak, counted as CPUQVM.memory_limit counts "
                            "them (default: the engine's, 8 GiB)")
    serve.add_argument("--time-limit", type=_seconds, default=3600.0,
                       help="seconds a job may run; a job still running then fails and its worker process is "
                            "replaced (default 3600: one hour)")
    serve.add_argument("--max-connections", type=_whole("connections"), default=None,
                       help="open connections at most; at the limit the connection idle longest (first one that "
                            "never sent a complete request) is closed to make room, and a new one is refused "
                            "(503) only when every connection has a request in progress (default: half the "
                            "process's limit on open files, at most 8192; 512 under the usual limit of 1024)")
    serve.add_argument("--open-files", type=_whole("open files"), default=None,
                       help="sets the process's limit on open files (its soft RLIMIT_NOFILE, at least 64 and at "
                            "most the hard limit) before anything else (default: the limit it inherits)")
    serve.add_argument("--head-timeout", type=_seconds, default=None,
                       help="seconds a new connection has to send its first complete request head, and a later "
                            "request its head once its first line came (default 10); 408 after that. A connection "
                            "may wait 75 s for its next request")
    serve.add_argument("--body-timeout", type=_seconds, default=None,
                       help="seconds a request body may take to arrive in full (default 120); 408 after that")
    serve.add_argument("--answer-timeout", type=_seconds, default=None,
                       help="seconds an answer may take to be delivered in full; a slower client's connection is "
                            "closed (default 600)")
    serve.add_argument("--body-memory", type=_bytes, default=None,
                       help="bytes of request bodies held at once in all, compressed and decoded; a body beyond "
                            "them is refused with 503 and Retry-After (default: 256 MiB, or twice --max-body if "
                            "that is more)")
    serve.add_argument("--keep-jobs", type=_whole("jobs"), default=None,
                       help="finished jobs kept readable at most, in all; finished jobs stay readable for 600 s "
                            "and beyond each bound the oldest are forgotten first (default 100000)")
    serve.add_argument("--keep-jobs-per-key", type=_whole("jobs"), default=None,
                       help="finished jobs of one API key kept readable at most (default 10000)")
    serve.add_argument("--keep-bytes", type=_bytes, default=None,
                       help="bytes the finished jobs keep at most: their results and errors, and 512 bytes for the "
                            "record of each (default 1 GiB)")
    serve.add_argument("--stop-grace", type=_seconds, default=None,
                       help="seconds the requests in progress have to finish once SIGINT or SIGTERM stops the "
                            "server; what remains then is closed (default 3)")
    args = parser.parse_args(argv)

    # The server's dependencies load only for serving: the client needs none of them.
    from .server import ConfigError, load_keys, serve as run_server

    try:
        keys = load_keys(args.key_file)
    except ConfigError as e:
        parser.exit(2, f"{parser.prog}: error: {e}\n")

    # Options left out take the server's defaults, which their help states.
    options = {name: getattr(args, name) for name in SERVER_OPTIONS if getattr(args, name) is not None}

    def ready(url):
        print(f"Skyvane server listening on {url} ({args.workers} workers, queue of {args.queue})", flush=True)

    try:
        asyncio.run(run_server(keys, host=args.host, port=args.port, workers=args.workers, queue=args.queue,
                               max_body=args.max_body, memory_limit=args.memory_limit,
                               time_limit=args.time_limit, ready=ready, open_files=args.open_files,
                               **options))
    except KeyboardInterrupt:
        pass
    except ConfigError as e:
        parser.exit(2, f"{parser.prog}: error: {e}\n")
    except OSError as e:
        parser.exit(1, f"{parser.prog}: error: cannot listen on {args.host}:{args.port}: {e}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
