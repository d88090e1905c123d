# Two commands on a fresh machine: `make up` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test test-without-hosted-routers up down status clean bench

deps:
	@./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-without-hosted-routers

# The Platform service as a desktop package builds it, without the hosted-only
# routers (compiles come from ccache; only the affected targets are built).
NOSAAS_DIR ?= $(BUILD_DIR)-nosaas
test-without-hosted-routers: deps
	@if [ ! -f $(NOSAAS_DIR)/build.ninja ]; then \
	  cmake -S . -B $(NOSAAS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAV_WITH_SAAS_ROUTERS=OFF >/dev/null; fi
	@cmake --build $(NOSAAS_DIR) -j $(JOBS) --target e2e_platform
	@cd $(NOSAAS_DIR) && ctest --output-on-failure -R '^e2e_platform$$'

up: build
	@./scripts/stack.sh up

down:
	@./scripts/stack.sh down

status:
	@./scripts/stack.sh status

bench: build
	@./bench/run.sh

clean:
	@rm -rf $(BUILD_DIR) $(NOSAAS_DIR)
