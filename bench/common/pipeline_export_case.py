"""The export case of the side-by-side benchmarks: run_factor_pipeline over
a backup whose every task is stored, exporting its 40 factors into a new
folder at each call (the inputs' "export_backup", "export_dates",
"export_stocks" and the level-2 root "level2")."""

import contextlib
import io
import os


def pipeline_export(paths, export_n_jobs):
    """A call of no arguments that exports every factor once more."""
    import korvanta

    os.environ["KORVANTA_LEVEL2_PATH"] = paths["level2"]
    tasks = [[d, c] for d in paths["export_dates"] for c in paths["export_stocks"]]
    exports = iter(range(10**6))

    def export():
        out = os.path.join(os.path.dirname(paths["export_backup"]), f"out_{os.getpid()}_{next(exports)}")
        with contextlib.redirect_stdout(io.StringIO()):
            korvanta.run_factor_pipeline("observable_order", tasks, 1, paths["export_backup"], 40,
                                         paths["export_dates"], update_mode=True, mode="thread",
                                         export_names=[f"f{k}" for k in range(40)], export_dir=out,
                                         export_n_jobs=export_n_jobs)

    return export
