# bash completion for gltool-cli                           -*- shell-script -*-

_gltool_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local IFS=$'\n'
    COMPREPLY=()

    # The value of the option before the cursor.
    case $prev in
        --company | --props-file | --archive)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W 'json' -- "$cur"))
            return
            ;;
        --from | --to)
            COMPREPLY=($(compgen -W "$(date +%F)" -- "$cur"))
            return
            ;;
        --vouchers | --seed | --numbers | --reason | --group | --show | --run)
            return
            ;;
    esac

    # The command: the first word that is neither an option nor an option's value.
    local i word command= words=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --company | --props-file | --archive | --format | --from | --to | --vouchers | --seed | --group | --numbers | --reason | --show | --run)
                ((i++))
                ;;
            -*) ;;
            help) ;;
            *)
                if [[ -z $command ]]; then
                    command=$word
                else
                    ((words++))
                fi
                ;;
        esac
    done

    local session='--company --props-file'
    local options
    case $command in
        '')
            if [[ $cur == -* ]]; then
                options="$session --help --version"
            else
                options='demo status switch unpost runs repost clear-log help'
            fi
            ;;
        demo)
            if [[ $cur != -* ]] && ((words == 0)); then
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$cur"))
                return
            fi
            options="$session --vouchers --seed --register --help"
            ;;
        status) options="$session --format --help" ;;
        switch)
            if [[ $cur != -* ]] && ((words == 0)); then
                options='on off'
            else
                options="$session --format --help"
            fi
            ;;
        unpost) options="$session --adjust --group --numbers --from --to --reason --yes --dry-run --format --help" ;;
        runs) options="$session --show --format --help" ;;
        repost) options="$session --run --yes --dry-run --format --help" ;;
        clear-log) options="$session --all --from --to --archive --yes --format --help" ;;
        *) return ;;
    esac
    IFS=$' \t\n'
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}

complete -F _gltool_cli gltool-cli
