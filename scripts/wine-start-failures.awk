# Reads CTest's LastTest.log and prints one line for each failed test: "wine <name>" when wine
# could not start its process (under load wine's process creation fails now and then: the test
# printed nothing and ended at once, the loader lost its server ("wine client error"), or a
# program the test started failed with ERROR_INTERNAL_ERROR, 1359), else "test <name>".
/^[0-9]+\/[0-9]+ Testing: / { name = $3; output = ""; collecting = 0; next }
/^Output:$/ { collecting = 1; getline; next }
/^<end of output>$/ { collecting = 0; next }
collecting { output = output $0 "\n"; next }
/^Test time = / { seconds = $4 + 0; next }
/^Test Failed\.$/ {
  started_nothing = output == "" && seconds < 10
  lost_server = output ~ /^wine client error:/
  print ((started_nothing || lost_server || index(output, "(err=1359)") > 0) ? "wine " : "test ") name
}
