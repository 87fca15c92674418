.PHONY: setup build test test-cpp test-py demo bench clean

PY := .venv/bin/python
BUILD := build/py

setup:
	./scripts/setup.sh

test: setup
	ctest --test-dir $(BUILD) --output-on-failure -j4
	$(PY) -m pytest -q tests

demo: setup
	$(PY) demo/demo.py

bench: setup
	for b in bench/*/bench_*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build
