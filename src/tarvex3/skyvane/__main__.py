"""Command line of the Skyvane job server: ``python -m tarvex3.skyvane serve --host 127.0.0.1 --port N``."""
import argparse
import asyncio
import sys


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _count(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {value}")
    return value


def _seconds(text):
    value = float(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text}")
    return value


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
    serve.add_argument("--port", type=_count, default=8765, help="port to listen on; 0 picks a free one "
                                                                 "(default 8765)")
    serve.add_argument("--key-file", help="file of API keys, one a line; blank lines and # comments skipped")
    serve.add_argument("--workers", type=_positive_int, default=2,
                       help="worker processes, each running one job at a time (default 2)")
    serve.add_argument("--queue", type=_count, default=64,
                       help="jobs that may wait for a worker; more are refused (default 64; with 0, a job is "
                            "taken only by an idle worker)")
    serve.add_argument("--max-body", type=_positive_int, default=16 << 20,
                       help="largest request body in bytes (default 16 MiB)")
    serve.add_argument("--memory-limit", type=_positive_int, default=None,
                       help="largest state in bytes a job may allocate (default: the engine's, 8 GiB)")
    serve.add_argument("--time-limit", type=_seconds, default=3600.0,
                       help="seconds a job may run; a job still running then fails and its worker process is "
                            "replaced (default 3600: one hour)")
    args = parser.parse_args(argv)

    # The server's dependencies load only for serving: the client needs none of them.
    from .server import ConfigError, load_keys, serve as run_server

    try:
        keys = load_keys(args.key_file)
    except (ConfigError, OSError) as e:
        parser.exit(2, f"{parser.prog}: error: {e}\n")

    def ready(url):
        print(f"Skyvane server listening on {url} ({args.workers} workers, queue of {args.queue})", flush=True)

    try:
        asyncio.run(run_server(keys, host=args.host, port=args.port, workers=args.workers, queue=args.queue,
                               max_body=args.max_body, memory_limit=args.memory_limit,
                               time_limit=args.time_limit, ready=ready))
    except KeyboardInterrupt:
        pass
    except OSError as e:
        parser.exit(1, f"{parser.prog}: error: cannot listen on {args.host}:{args.port}: {e}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
