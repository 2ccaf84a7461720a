# The set-up commands of README.md (demo, test, fuzz) and bench. Each installs what it needs first.
JOBS ?= $(shell nproc)
TEST_BUILD := build/test
TSAN_BUILD := build/tsan
RELEASE_TEST_BUILD := build/release-tests
RELEASE_BUILD := build/release
BENCH_BUILD := build/bench
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 300

# A compiler cache makes rebuilds fast where one is installed.
CCACHE := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: deps test demo bench release fuzz

deps:
	bash scripts/install-deps.sh

# AddressSanitizer and UndefinedBehaviorSanitizer build, every test through ctest; then the Release build that
# users run, every test again (a fault only the optimiser shows, such as a wipe it removed, fails here); then
# the ThreadSanitizer build, which holds only the tests of code that runs on several threads.
test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELAN_SANITIZE=ON $(CCACHE)
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(RELEASE_TEST_BUILD) -DCMAKE_BUILD_TYPE=Release -DOSTRELAN_TESTS=ON -DOSTRELAN_BENCHMARKS=OFF $(CCACHE)
	cmake --build $(RELEASE_TEST_BUILD) -j $(JOBS)
	cd $(RELEASE_TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELAN_TSAN=ON -DOSTRELAN_BENCHMARKS=OFF $(CCACHE)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

release: deps
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DOSTRELAN_TESTS=OFF $(CCACHE)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# The whole road on loopback from a temporary install directory: the test vault gate, init, serve, an
# echoing HTTPS upstream and curl as the agent, whose reference the proxy fills from the vault. It ends by itself.
demo: release
	bash scripts/demo.sh $(RELEASE_BUILD)/src/main/ostrelan-proxy

# Optimised build with the test fixtures (the vault benchmark talks to the test gate), then the side-by-side
# load comparison against squid (bench/compare.sh; INSTALL_PEERS=1 installs nginx and squid-openssl first),
# whose dated table and ratio plot land in bench/results/.
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release $(CCACHE)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_ca bench_vault bench_upstream bench_tunnel \
	  load_driver proxy_host ostrelan-proxy
	$(BENCH_BUILD)/bench/bench_ca
	$(BENCH_BUILD)/bench/bench_vault
	$(BENCH_BUILD)/bench/bench_upstream
	$(BENCH_BUILD)/bench/bench_tunnel
	OUT=bench/results bash bench/compare.sh $(BENCH_BUILD)

# Every libFuzzer target (fuzz/) built with clang-14, ASan and UBSan, each run for FUZZ_SECONDS (default 300),
# four at a time under nice. `make test` replays the committed corpora in seconds.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELAN_FUZZ=ON $(CCACHE)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZ_BUILD)
