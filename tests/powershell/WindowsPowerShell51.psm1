# What Windows PowerShell 5.1 cannot run, found in a script's syntax tree.
#
# PowerShell 7 parses a few forms that 5.1 refuses: the ternary "a ? b : c",
# "??" and "??=", the pipeline chains "&&" and "||", the null-conditional
# member access "?." and index "?[]", and the "clean {}" block; and
# "ForEach-Object -Parallel" exists only in 7. Beyond syntax, 7 added
# parameters and members to cmdlets that 5.1 has; the table below names the
# ones a script of this kind is likely to reach for. A script that used one
# would fail on every Windows machine (a parameter 5.1 does not know stops
# the command; a member it does not have reads as $null). One behaviour of
# 5.1 is caught as well: its ConvertFrom-Json writes a JSON array as one
# object, so @(ConvertFrom-Json ...) does not hold the array's elements. So is
# an assignment to a read-only automatic variable ($HOME, $PID, ...), which no
# PowerShell runs.

# Commands that 5.1 does not have at all.
$script:SevenOnlyCommands = @{
  'Get-Error'             = 'Get-Error exists only in PowerShell 7'
  'Join-String'           = 'Join-String exists only in PowerShell 7 (use -join)'
  'Test-Json'             = 'Test-Json exists only in PowerShell 6 and later'
  'ConvertFrom-Markdown'  = 'ConvertFrom-Markdown exists only in PowerShell 6 and later'
  'Get-Uptime'            = 'Get-Uptime exists only in PowerShell 6 and later'
  'Remove-Alias'          = 'Remove-Alias exists only in PowerShell 6 and later'
}

# Parameters that only 7 gives a command 5.1 also has.
$script:SevenOnlyParameters = @{
  'Test-Connection'   = @('TimeoutSeconds', 'TargetName', 'Ping', 'Repeat', 'IPv4', 'IPv6', 'MtuSize',
                          'Traceroute', 'TcpPort', 'ResolveDestination', 'Detailed')
  'ConvertFrom-Json'  = @('AsHashtable', 'Depth', 'NoEnumerate')
  'ConvertTo-Json'    = @('AsArray', 'EnumsAsStrings', 'EscapeHandling')
  'ForEach-Object'    = @('Parallel', 'ThrottleLimit', 'TimeoutSeconds', 'AsJob')
  'Sort-Object'       = @('Top', 'Bottom', 'Stable')
  'Split-Path'        = @('LeafBase', 'Extension')
  'Get-Date'          = @('AsUTC', 'UnixTimeSeconds')
  'Select-String'     = @('Raw', 'NoEmphasis')
  'Invoke-WebRequest' = @('SkipCertificateCheck', 'Authentication', 'Token', 'SkipHttpErrorCheck',
                          'StatusCodeVariable', 'ResponseHeadersVariable', 'SslProtocol', 'Resume')
  'Invoke-RestMethod' = @('SkipCertificateCheck', 'Authentication', 'Token', 'SkipHttpErrorCheck',
                          'StatusCodeVariable', 'ResponseHeadersVariable', 'SslProtocol', 'Resume')
  'Get-ChildItem'     = @('FollowSymlink')
}

# Members of objects that only 7 gives (5.1's name in the message).
$script:SevenOnlyMembers = @{
  'Latency' = "Test-Connection's replies have no Latency in 5.1 (it is ResponseTime there)"
}

# Automatic variables that no script may assign (PowerShell stops the script:
# "Cannot overwrite variable HOME because it is read-only or constant").
$script:ReadOnlyVariables = @('HOME', 'PID', 'HOST', 'PSHOME', 'ShellId', 'PSVersionTable', 'PSCulture', 'PSUICulture',
  'ExecutionContext', 'Error', 'true', 'false')

# Commands whose -Property names members, so that a 7-only member can hide there.
$script:PropertyCommands = @('Measure-Object', 'Select-Object', 'Sort-Object', 'Group-Object', 'Format-Table', 'Format-List')

function Get-ParameterName([System.Management.Automation.Language.CommandAst]$Command) {
  foreach ($e in $Command.CommandElements) {
    if ($e -is [System.Management.Automation.Language.CommandParameterAst]) { $e.ParameterName }
  }
}

# Matches a parameter as PowerShell does: a unique prefix of its name.
function Test-ParameterIs([string]$Given, [string]$Name) {
  return $Given.Length -gt 0 -and $Name.StartsWith($Given, [StringComparison]::OrdinalIgnoreCase) -and
    ($Given.Length -ge [Math]::Min($Name.Length, 4))
}

function Find-ScriptProblem {
  param([Parameter(Mandatory)][string]$Text)
  $tokens = $null
  $errors = $null
  $ast = [System.Management.Automation.Language.Parser]::ParseInput($Text, [ref]$tokens, [ref]$errors)
  foreach ($e in $errors) {
    "parse error at line $($e.Extent.StartLineNumber), column $($e.Extent.StartColumnNumber): $($e.Message)"
  }
  if ($errors.Count -gt 0) { return }
  $L = 'System.Management.Automation.Language'
  $found = $ast.FindAll({ $true }, $true)
  foreach ($n in $found) {
    $at = "line $($n.Extent.StartLineNumber)"
    $type = $n.GetType().Name
    switch ($type) {
      'TernaryExpressionAst' { "$($at): the ternary operator ?: needs PowerShell 7"; continue }
      'PipelineChainAst' { "$($at): the pipeline chain operators && and || need PowerShell 7"; continue }
      'BinaryExpressionAst' {
        if ($n.Operator -eq 'QuestionQuestion') { "$($at): the operator ?? needs PowerShell 7" }
        continue
      }
      'AssignmentStatementAst' {
        if ($n.Operator -eq 'QuestionQuestionEquals') { "$($at): the operator ??= needs PowerShell 7" }
        $target = $n.Left
        if ($target -is [System.Management.Automation.Language.ConvertExpressionAst]) { $target = $target.Child }
        if ($target -is [System.Management.Automation.Language.VariableExpressionAst] -and
            $script:ReadOnlyVariables -contains $target.VariablePath.UserPath) {
          "$($at): `$$($target.VariablePath.UserPath) is a read-only automatic variable: assigning it stops the script"
        }
        continue
      }
      'MemberExpressionAst' {
        if ($n.NullConditional) { "$($at): the null-conditional ?. needs PowerShell 7" }
        $member = if ($n.Member -is [System.Management.Automation.Language.StringConstantExpressionAst]) { $n.Member.Value } else { $null }
        if ($member -and $script:SevenOnlyMembers.ContainsKey($member)) { "$($at): .$($member): $($script:SevenOnlyMembers[$member])" }
        continue
      }
      'InvokeMemberExpressionAst' {
        if ($n.NullConditional) { "$($at): the null-conditional ?. needs PowerShell 7" }
        continue
      }
      'IndexExpressionAst' {
        if ($n.NullConditional) { "$($at): the null-conditional ?[] needs PowerShell 7" }
        continue
      }
      'ScriptBlockAst' {
        if ($null -ne $n.PSObject.Properties['CleanBlock'] -and $null -ne $n.CleanBlock) { "$($at): a clean {} block needs PowerShell 7.3" }
        continue
      }
      'CommandAst' {
        $name = $n.GetCommandName()
        if (-not $name) { continue }
        if ($script:SevenOnlyCommands.ContainsKey($name)) { "$($at): $($script:SevenOnlyCommands[$name])" }
        # 5.1's ConvertFrom-Json writes a JSON array as one object, so that
        # @(ConvertFrom-Json ...) holds one element, the whole array.
        $pipe = $n.Parent
        if ($name -eq 'ConvertFrom-Json' -and $pipe -is [System.Management.Automation.Language.PipelineAst] -and
            $pipe.PipelineElements[-1] -eq $n -and $pipe.Parent.Parent -is [System.Management.Automation.Language.ArrayExpressionAst]) {
          "$($at): @(ConvertFrom-Json ...) holds a JSON array as one element in 5.1 (pipe it through ForEach-Object { `$_ })"
        }
        $given = @(Get-ParameterName $n)
        if ($script:SevenOnlyParameters.ContainsKey($name)) {
          foreach ($g in $given) {
            foreach ($p in $script:SevenOnlyParameters[$name]) {
              if (Test-ParameterIs $g $p) { "$($at): $name -$p exists only in PowerShell 7" }
            }
          }
        }
        if ($script:PropertyCommands -contains $name) {
          $elements = $n.CommandElements
          for ($i = 1; $i -lt $elements.Count; $i++) {
            $e = $elements[$i]
            if ($e -is [System.Management.Automation.Language.StringConstantExpressionAst] -and $script:SevenOnlyMembers.ContainsKey($e.Value)) {
              "$($at): $name names $($e.Value): $($script:SevenOnlyMembers[$e.Value])"
            }
          }
        }
        continue
      }
    }
  }
}

Export-ModuleMember -Function Find-ScriptProblem
