#!/usr/bin/env bash
# Prints one turn of the agent as its transcript records it, for the benchmarks that append a new
# turn before each Stop: the prompt, ten tool calls (each an assistant line with its usage, then
# the tool's result: a file's text with its escapes, given twice as the agent gives it) and the
# answer, about 56 KB in 22 lines. Argument: the directory the paths in it point into.
set -euo pipefail
awk -v dir="$1" 'BEGIN {
  head = "{\"parentUuid\": \"p\", \"isSidechain\": false, \"userType\": \"external\", \"cwd\": \"" dir "/p\", \"sessionId\": \"s\", \"version\": \"2.0.0\", \"gitBranch\": \"main\", "
  usage = "\"usage\": {\"input_tokens\": 4, \"cache_creation_input_tokens\": 1200, \"cache_read_input_tokens\": 15000, \"cache_creation\": {\"ephemeral_5m_input_tokens\": 1200, \"ephemeral_1h_input_tokens\": 0}, \"output_tokens\": 80, \"service_tier\": \"standard\"}"
  body = ""
  for (l = 1; l <= 46; l++) body = body sprintf("%6d\\tdef step_%d(value):  # \\u00e9tat \\\"%d\\\"\\n", l, l, l)
  printf "%s\"type\": \"user\", \"message\": {\"role\": \"user\", \"content\": \"Go on with the plan: implement the next step and run the tests.\"}, \"uuid\": \"u0\", \"timestamp\": \"2026-01-01T00:00:00.000Z\"}\n", head
  for (i = 1; i <= 10; i++) {
    printf "%s\"message\": {\"id\": \"msg_%02d\", \"type\": \"message\", \"role\": \"assistant\", \"model\": \"claude-sonnet-5-20260101\", \"content\": [{\"type\": \"tool_use\", \"id\": \"toolu_%02d\", \"name\": \"Read\", \"input\": {\"file_path\": \"%s/p/src/step_%d.py\"}}], \"stop_reason\": null, \"stop_sequence\": null, %s}, \"requestId\": \"req_%02d\", \"type\": \"assistant\", \"uuid\": \"a%02d\", \"timestamp\": \"2026-01-01T00:00:%02d.000Z\"}\n", head, i, i, dir, i, usage, i, i, i
    printf "%s\"type\": \"user\", \"message\": {\"role\": \"user\", \"content\": [{\"tool_use_id\": \"toolu_%02d\", \"type\": \"tool_result\", \"content\": \"%s\"}]}, \"uuid\": \"r%02d\", \"timestamp\": \"2026-01-01T00:00:%02d.500Z\", \"toolUseResult\": {\"type\": \"text\", \"file\": {\"filePath\": \"%s/p/src/step_%d.py\", \"content\": \"%s\", \"numLines\": 60}}}\n", head, i, body, i, i, dir, i, body
  }
  printf "%s\"message\": {\"id\": \"msg_99\", \"type\": \"message\", \"role\": \"assistant\", \"model\": \"claude-sonnet-5-20260101\", \"content\": [{\"type\": \"text\", \"text\": \"Done: the next step is in and the tests pass.\"}], \"stop_reason\": \"end_turn\", \"stop_sequence\": null, %s}, \"type\": \"assistant\", \"uuid\": \"a99\", \"timestamp\": \"2026-01-01T00:00:30.000Z\"}\n", head, usage
}'
