# bash completion for rook: commands, their options, and the perch ids of the home.

_rook_perches() {
  # `rook list` resolves the home as rook does and changes nothing; skip its home and header lines.
  rook list 2>/dev/null | tail -n +3 | cut -d' ' -f1
}

_rook() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }

  local commands="poll send group wait ask mcp agents-md alarm peek list status forget log top stop scheduled alarms bridge help"
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  # `rook bridge setup` has options of its own.
  local command=${words[1]}
  [[ $command == bridge && ${words[2]} == @(setup|status|retry|drop) ]] &&
    command="bridge ${words[2]}"
  [[ $command == group && ${words[2]} == @(add|rm|list) ]] && command="group ${words[2]}"

  local options
  case $command in
    poll) options="--live --psyche --force --interval-ms --session-id --pulse-secs --once --attest" ;;
    send) options="--body-file --from --reply-to --urgent --json -o --at --in" ;;
    ask) options="--from --timeout" ;;
    scheduled) options="--json -o --cancel" ;;
    group) options="" ;;
    "group add") options="" ;;
    "group rm") options="" ;;
    "group list") options="" ;;
    wait) options="--timeout --json -o" ;;
    mcp) options="--perch --print-config" ;;
    agents-md) options="" ;;
    list) options="--json -o --all -a" ;;
    log) options="--since --until --from --grep --limit -n --thread --json -o --follow -f" ;;
    peek) options="" ;;
    status) options="--json -o" ;;
    forget) options="--force" ;;
    top) options="--once" ;;
    stop) options="--wait" ;;
    alarm) options="--every --until --past --quiet -q" ;;
    alarms) options="--json -o --clear --remove" ;;
    bridge) options="--server --machine --nkey --creds --tls-ca --insecure" ;;
    "bridge setup") options="--machines --dir --listen --public-url --tls-cert --tls-key --max-messages --max-bytes --max-message-size --max-messages-per-sender --public-key --create-streams --tls-ca" ;;
    "bridge status") options="" ;;
    "bridge retry") options="--all" ;;
    "bridge drop") options="--all --outbox" ;;
    help) options="" ;;
  esac

  case $prev in
    --interval-ms | --session-id | --pulse-secs | --wait | --server | --machine | --machines | \
      --listen | --public-url | --max-messages | --max-bytes | --max-message-size | \
      --max-messages-per-sender | --create-streams | --since | --until | --grep | --limit | \
      --remove | --every | --timeout | -n | --at | --in | --cancel)
      return
      ;;
    -o)
      COMPREPLY=($(compgen -W "json text" -- "$cur"))
      return
      ;;
    --nkey | --creds | --tls-ca | --tls-cert | --tls-key | --public-key | --body-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --dir)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --print-config)
      COMPREPLY=($(compgen -W "claude codex gemini" -- "$cur"))
      return
      ;;
    --from | --perch)
      COMPREPLY=($(compgen -W "$(_rook_perches)" -- "$cur"))
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    return
  fi

  if [[ ${words[1]} == group ]]; then
    if [[ $cword -eq 2 ]]; then
      COMPREPLY=($(compgen -W "add rm list" -- "$cur"))
    elif [[ $cword -gt 3 ]]; then
      COMPREPLY=($(compgen -W "$(_rook_perches)" -- "$cur"))
    fi
    return
  fi

  # help names a command, and the bridge's or the groups' commands after it.
  if [[ ${words[1]} == help ]]; then
    if [[ $cword -eq 2 ]]; then
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $cword -eq 3 && ${words[2]} == bridge ]]; then
      COMPREPLY=($(compgen -W "setup status retry drop" -- "$cur"))
    elif [[ $cword -eq 3 && ${words[2]} == group ]]; then
      COMPREPLY=($(compgen -W "add rm list" -- "$cur"))
    fi
    return
  fi

  # The bridge takes no argument, only its subcommands.
  if [[ ${words[1]} == bridge ]]; then
    [[ $cword -eq 2 ]] && COMPREPLY=($(compgen -W "setup status retry drop" -- "$cur"))
    return
  fi

  # The first argument after the command is a perch id, except for list and top.
  local args=0 i
  for ((i = 2; i < cword; i++)); do
    [[ ${words[i]} != -* &&
      ${words[i-1]} != --@(interval-ms|session-id|pulse-secs|wait|from|since|until|grep|limit|remove|every|timeout|perch|print-config|at|in|cancel) &&
      ${words[i-1]} != -[no] ]] &&
      ((args++))
  done
  if [[ $args -eq 0 && ${words[1]} != @(list|top|mcp) ]]; then
    COMPREPLY=($(compgen -W "$(_rook_perches)" -- "$cur"))
  fi
}

complete -F _rook rook
