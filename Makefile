# Two commands on a fresh machine: `make up` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test up down status clean bench

deps:
	@./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

up: build
	@./scripts/stack.sh up

down:
	@./scripts/stack.sh down

status:
	@./scripts/stack.sh status

bench: build
	@./bench/run.sh

clean:
	@rm -rf $(BUILD_DIR)
