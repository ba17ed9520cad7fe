// The source of veldana_test_pch, which exists to build the suites' precompiled header.
