# Bash completion for maelstrand. Installed as bash-completion/completions/maelstrand; to try
# it by hand: source cli/completion/maelstrand.bash
_maelstrand() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="code invite send receive chat"
    local session="--invite-file --relay --relay-key-file --ca-file --name --json --compat --timeout --help"
    local command="" word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
            code|invite|send|receive|chat) command=$word; break ;;
        esac
    done

    case $prev in
        --invite-file|--relay-key-file|--ca-file|--account-key-file)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --dir)
            COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --compat)
            COMPREPLY=($(compgen -W "legacy hash-first relay-only" -- "$cur")); return ;;
        --relay|--api|--name|--timeout|--count|--text)
            return ;;
    esac

    local options
    case $command in
        "") COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur")); return ;;
        code) options="--help" ;;
        invite) options="--api --relay --account-key-file --json --help" ;;
        send) options="$session --text" ;;
        receive) options="$session --dir --yes --ask --count --discard-partial" ;;
        chat) options="$session --dir --yes" ;;
    esac
    if [[ $cur == -* || $command != send ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _maelstrand maelstrand
