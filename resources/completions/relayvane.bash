# bash completion for relayvane, relayvane-cli and relayvane-service        -*- shell-script -*-
# Installed once per program name (bash-completion loads completions/<program> on demand); each
# copy registers all three, so whichever is loaded first completes the others as well.

_relayvane() {
    local cur prev
    _init_completion || return
    case $prev in
    --config) _filedir; return ;;
    esac
    COMPREPLY=($(compgen -W '--headless --autostart --config --help --version' -- "$cur"))
}

_relayvane_cli() {
    local cur prev words cword
    _init_completion || return
    local commands='browsers check config ctl download env lookup parse relay'
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case $prev in
    --config | --list | --sites | --socket | --gateway-auth-file | --local-auth-file) _filedir; return ;;
    esac
    local opts='--help' subs=''
    case ${words[1]} in
    browsers) subs='status setup restore'; opts+=' --browser --system-only --config --json' ;;
    check) opts+=' --config --list --threads --timeout --speed-timeout --tests --sites --json --save' ;;
    config) subs='show dump get set defaults import path'; opts+=' --config --json' ;;
    ctl) subs='status enable switch delete download menu use'; opts+=' --json --socket --timeout' ;;
    download) opts+=' --config --json' ;;
    env) opts+=' --unset --socket' ;;
    lookup) opts+=' --json' ;;
    parse) opts+=' --service --allow-duplicates --active --json' ;;
    relay) opts+=' --port --listen --socks-port --gateway --gateway-auth-file --local --local-proxy --local-auth-file --hosts --gateway-hosts --debug' ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    elif [[ ${words[1]} == parse ]]; then
        _filedir
    else
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    fi
}

_relayvane_service() {
    local cur prev words cword
    _init_completion || return
    case $prev in
    --db) _filedir; return ;;
    esac
    local i command=''
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --db) ((i++)) ;;
        -*) ;;
        *) command=${words[i]}; break ;;
        esac
    done
    case $command in
    '') COMPREPLY=($(compgen -W 'serve import list set-update --db --help --version' -- "$cur")) ;;
    serve) COMPREPLY=($(compgen -W '--listen --public-url --limit --threads --max-body --help' -- "$cur")) ;;
    import) [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--json --help' -- "$cur")) || _filedir ;;
    list) COMPREPLY=($(compgen -W '--json --help' -- "$cur")) ;;
    esac
}

complete -F _relayvane relayvane
complete -F _relayvane_cli relayvane-cli
complete -F _relayvane_service relayvane-service
